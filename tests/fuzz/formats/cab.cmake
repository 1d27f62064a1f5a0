quilo_fuzz_target(cab SOURCES cab_fuzz.cpp DEPS quilo_platform_cab)
if(NOT QUILO_FUZZ)
  set_property(TEST fuzz_replay_cab APPEND PROPERTY LABELS binl)
endif()
