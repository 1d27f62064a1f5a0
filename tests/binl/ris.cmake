quilo_gtest(binl_ris_test SOURCES ris_test.cpp DEPS quilo_binl_logic LABELS binl)
