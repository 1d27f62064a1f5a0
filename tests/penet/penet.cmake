quilo_gtest(penet_logic_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/penet_logic_test.cpp
  DEPS quilo_penet_logic LABELS binl)

# Both Windows builds under wine, dry run: the 64-bit one under wine64, the 32-bit one under
# Debian's wine32:i386.
foreach(bits 32 64)
  add_test(NAME penet_wine${bits}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/run_under_wine.py ${bits} ${QUILO_PENET_EXE${bits}})
  set_tests_properties(penet_wine${bits} PROPERTIES TIMEOUT 300
    LABELS "unit;binl;wine" ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endforeach()

# The archive embedded in the program carries both builds under the names the WDS injection
# extracts with "^Quilo.*".
if(TARGET quilo_binl_logic)
  quilo_gtest(penet_archive_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/penet_archive_test.cpp
    DEPS quilo_binl_logic LABELS binl)
  target_compile_definitions(penet_archive_test PRIVATE
    QUILO_PENET_EXE32="${QUILO_PENET_EXE32}" QUILO_PENET_EXE64="${QUILO_PENET_EXE64}")
endif()
