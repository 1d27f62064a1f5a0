quilo_gtest(platform_wim_test SOURCES wim_test.cpp DEPS quilo_platform_wim LABELS binl TIMEOUT 120)
