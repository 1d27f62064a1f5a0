# The BIOS chain of a WIA_WDS asset booted in QEMU: the generated menu entry runs pxechn.c32 with
# the asset's pxeboot.n12, taken out of its WIM.
quilo_system_test(binl_system_bios_chain ${CMAKE_CURRENT_LIST_DIR}/test_bios_chain.py TIMEOUT 180 SERIAL
  LABELS binl qemu)
