# Boot-manager modes 2 and 3 in the real program: the stylesheet of a pristine Microsoft boot
# manager stand-in is edited once, and mode 3 puts the pristine copy back.
quilo_system_test(binl_system_bm_modes ${CMAKE_CURRENT_SOURCE_DIR}/test_bm_modes.py TIMEOUT 240 SERIAL LABELS binl)
