quilo_system_test(binl_system_bcd ${CMAKE_CURRENT_SOURCE_DIR}/test_bcd_stores.py TIMEOUT 240 SERIAL LABELS binl)
