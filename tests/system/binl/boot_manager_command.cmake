quilo_system_test(binl_system_boot_manager_command ${CMAKE_CURRENT_SOURCE_DIR}/test_boot_manager_command.py
  TIMEOUT 120 LABELS binl)
