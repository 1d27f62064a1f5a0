quilo_gtest(penet_logic_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/penet_logic_test.cpp
  DEPS quilo_penet_logic LABELS binl)

# The 64-bit Windows build under wine64, dry run; the 32-bit one's image and imports (the 32-bit
# wine needs a kernel that runs 32-bit code, which CI's does not).
foreach(bits 32 64)
  if(bits STREQUAL "32")
    set(name penet_image32)
  else()
    set(name penet_wine64)
  endif()
  add_test(NAME ${name}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/run_under_wine.py ${bits} ${QUILO_PENET_EXE${bits}})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300
    LABELS "unit;binl;wine" ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endforeach()

# The client's decisions in the 32-bit data model of the 32-bit build: penet_logic and its tests
# compiled with -m32 against Debian's GoogleTest sources (outside the sanitizer flags of the native
# build), run natively or under qemu-i386-static.
set(quilo_gtest_src /usr/src/googletest/googletest)
set(quilo_penet_i386 ${CMAKE_BINARY_DIR}/tests/penet_logic_test_i386)
add_custom_command(OUTPUT ${quilo_penet_i386}
  COMMAND ${CMAKE_CXX_COMPILER} -m32 -static -O1 -std=c++20 -pthread -w
          -I${quilo_gtest_src}/include -I${quilo_gtest_src} -I${PROJECT_SOURCE_DIR}/src
          ${quilo_gtest_src}/src/gtest-all.cc ${quilo_gtest_src}/src/gtest_main.cc
          ${PROJECT_SOURCE_DIR}/src/penet/penet_logic.cpp ${CMAKE_CURRENT_LIST_DIR}/penet_logic_test.cpp
          -o ${quilo_penet_i386}
  DEPENDS ${PROJECT_SOURCE_DIR}/src/penet/penet_logic.cpp ${PROJECT_SOURCE_DIR}/src/penet/penet_logic.h
          ${CMAKE_CURRENT_LIST_DIR}/penet_logic_test.cpp
  COMMENT "Building the Windows PE client's tests for 32-bit x86"
  VERBATIM)
add_custom_target(penet_logic_test_i386 ALL DEPENDS ${quilo_penet_i386})
add_test(NAME penet_logic_i386
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/run_i386.py ${quilo_penet_i386})
set_tests_properties(penet_logic_i386 PROPERTIES TIMEOUT 300 LABELS "unit;binl"
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")

# The archive embedded in the program carries both builds under the names the WDS injection
# extracts with "^Quilo.*".
if(TARGET quilo_binl_logic)
  quilo_gtest(penet_archive_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/penet_archive_test.cpp
    DEPS quilo_binl_logic LABELS binl)
  target_compile_definitions(penet_archive_test PRIVATE
    QUILO_PENET_EXE32="${QUILO_PENET_EXE32}" QUILO_PENET_EXE64="${QUILO_PENET_EXE64}")
endif()
