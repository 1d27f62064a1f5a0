# The empty registry hive and the libhivex owner.
quilo_gtest(formats_hive_test SOURCES hive_test.cpp DEPS quilo_formats_hive hivex)
