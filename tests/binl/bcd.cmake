# Boot configuration stores: asset and menu stores read back through libhivex and hivexregedit.
quilo_gtest(binl_bcd_test SOURCES bcd_store_test.cpp DEPS quilo_binl_logic hivex LABELS binl)
