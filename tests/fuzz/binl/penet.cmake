# QuiloPENet's text readers and argument quoting.
if(TARGET quilo_penet_logic)
  quilo_fuzz_target(penet_texts SOURCES penet_texts_fuzz.cpp DEPS quilo_penet_logic)
  if(NOT QUILO_FUZZ)
    set_property(TEST fuzz_replay_penet_texts APPEND PROPERTY LABELS binl)
  endif()
endif()
