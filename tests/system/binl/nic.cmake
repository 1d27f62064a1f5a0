quilo_system_test(binl_system_ncq ${CMAKE_CURRENT_SOURCE_DIR}/test_ncq.py TIMEOUT 240 SERIAL LABELS binl)
