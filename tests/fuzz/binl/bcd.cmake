# The menu file as the store builder reads it.
quilo_fuzz_target(binl_bcd_menu SOURCES bcd_menu_fuzz.cpp DEPS quilo_binl_logic)
if(NOT QUILO_FUZZ)
  set_property(TEST fuzz_replay_binl_bcd_menu APPEND PROPERTY LABELS binl)
endif()
