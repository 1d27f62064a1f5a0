quilo_gtest(binl_wds_test SOURCES wds_test.cpp DEPS quilo_binl_logic LABELS binl TIMEOUT 240)
