# The empty registry hive and the libhivex owner.
quilo_gtest(platform_hive_test SOURCES hive_test.cpp DEPS quilo_platform_hive hivex)
