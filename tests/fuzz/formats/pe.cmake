# The PE resource reader and writer on any bytes.
quilo_fuzz_target(pe SOURCES pe_fuzz.cpp DEPS quilo_formats_pe)
if(NOT QUILO_FUZZ)
  set_property(TEST fuzz_replay_pe APPEND PROPERTY LABELS binl)
endif()
