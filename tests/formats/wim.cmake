quilo_gtest(formats_wim_test SOURCES wim_test.cpp DEPS quilo_formats_wim LABELS binl TIMEOUT 120)
