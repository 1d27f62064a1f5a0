# The share test against a real Samba in a network namespace, driven through a small program.
if(TARGET quilo_binl_logic)
  add_executable(binl_smb_share_driver smb_share_driver.cpp)
  target_link_libraries(binl_smb_share_driver PRIVATE quilo_binl_logic)
  set_target_properties(binl_smb_share_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  quilo_warnings(binl_smb_share_driver)
  quilo_system_test(binl_system_smb_share ${CMAKE_CURRENT_SOURCE_DIR}/test_share.py TIMEOUT 180 LABELS binl)
  set_property(TEST binl_system_smb_share APPEND PROPERTY ENVIRONMENT
    "QUILO_SMB_DRIVER=$<TARGET_FILE:binl_smb_share_driver>")
endif()
