quilo_gtest(binl_ncq_test SOURCES ncq_message_test.cpp DEPS quilo_binl_logic LABELS binl)
quilo_gtest(binl_nic_test SOURCES nic_database_test.cpp DEPS quilo_binl LABELS binl)
