quilo_system_test(binl_system_ris ${CMAKE_CURRENT_SOURCE_DIR}/test_ris_assets.py TIMEOUT 300 SERIAL LABELS binl)
