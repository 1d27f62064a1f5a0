quilo_fuzz_target(binl_smb SOURCES binl_smb_fuzz.cpp DEPS quilo_binl_logic)
if(NOT QUILO_FUZZ)
  set_property(TEST fuzz_replay_binl_smb APPEND PROPERTY LABELS binl)
endif()
