quilo_fuzz_target(inf SOURCES inf_fuzz.cpp DEPS quilo_formats_inf)
if(NOT QUILO_FUZZ)
  set_property(TEST fuzz_replay_inf APPEND PROPERTY LABELS binl)
endif()
