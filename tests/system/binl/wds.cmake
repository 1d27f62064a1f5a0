quilo_system_test(binl_system_wds ${CMAKE_CURRENT_SOURCE_DIR}/test_wds_assets.py TIMEOUT 240 SERIAL LABELS binl)
