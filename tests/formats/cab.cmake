quilo_gtest(platform_cab_test SOURCES cab_test.cpp DEPS quilo_platform_cab LABELS binl)
