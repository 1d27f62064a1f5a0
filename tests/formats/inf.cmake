quilo_gtest(platform_inf_test SOURCES inf_test.cpp DEPS quilo_platform_inf LABELS binl)
