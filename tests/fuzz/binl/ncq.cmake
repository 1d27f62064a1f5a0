quilo_fuzz_target(binl_ncq SOURCES ncq_fuzz.cpp DEPS quilo_binl_logic)
if(NOT QUILO_FUZZ)
  set_property(TEST fuzz_replay_binl_ncq APPEND PROPERTY LABELS binl)
endif()
