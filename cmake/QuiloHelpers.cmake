# Shared build helpers: warnings, sanitizers, test and fuzz target registration.

function(quilo_setup_sanitizers)
  if(QUILO_FUZZ)
    # Coverage inside every library, not only in the fuzz target's own sources.
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
  if(QUILO_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  elseif(QUILO_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
  endif()
endfunction()

# Our own code builds with -Wall -Wextra -Werror.
function(quilo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 reports std::string concatenation at -O3 as overlapping copies (GCC bug 105329).
    target_compile_options(${target} PRIVATE -Wno-restrict)
    # Its -O3 flow analysis also raises false array-bounds and stringop reports in the standard
    # library: an optimised build reports them without failing; the test builds stay strict.
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Wno-error>)
  endif()
endfunction()

# quilo_library(NAME SOURCES ... DEPS ...): one static library per subsystem.
function(quilo_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${Q_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${Q_DEPS} Threads::Threads)
  quilo_warnings(${name})
endfunction()

# quilo_gtest(NAME SOURCES ... DEPS ... [LABELS ...]): a GoogleTest executable run by CTest.
function(quilo_gtest name)
  cmake_parse_arguments(Q "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  target_link_libraries(${name} PRIVATE ${Q_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  quilo_warnings(${name})
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${Q_TIMEOUT} LABELS "unit;${Q_LABELS}")
endfunction()

# quilo_system_test(NAME SCRIPT [TIMEOUT s] [LABELS ...]): a Python system test that starts
# the real program. It finds the binaries through QUILO_BIN.
function(quilo_system_test name script)
  cmake_parse_arguments(Q "SERIAL" "TIMEOUT" "LABELS" ${ARGN})
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND /usr/bin/python3 ${script})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${Q_TIMEOUT} LABELS "system;${Q_LABELS}"
    ENVIRONMENT "QUILO_BIN=${CMAKE_BINARY_DIR}/bin;QUILO_SOURCE=${PROJECT_SOURCE_DIR};PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/system;PYTHONDONTWRITEBYTECODE=1")
  if(Q_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# quilo_fuzz_target(NAME SOURCES ... DEPS ...): with QUILO_FUZZ a libFuzzer binary; otherwise a
# replay binary that CTest runs over the seed corpus in tests/fuzz/corpus/NAME.
function(quilo_fuzz_target name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS" ${ARGN})
  if(QUILO_FUZZ)
    add_executable(fuzz_${name} ${Q_SOURCES})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(fuzz_${name} ${Q_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    add_test(NAME fuzz_replay_${name}
      COMMAND fuzz_${name} ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
    set_tests_properties(fuzz_replay_${name} PROPERTIES TIMEOUT 300 LABELS "fuzz")
  endif()
  target_link_libraries(fuzz_${name} PRIVATE ${Q_DEPS})
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  quilo_warnings(fuzz_${name})
endfunction()

# Includes every folder below the current one that has a CMakeLists.txt and whose name is
# wanted (see QUILO_ONLY in the top CMakeLists.txt).
macro(quilo_add_subdirectories)
  file(GLOB quilo_sub_dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir IN LISTS quilo_sub_dirs)
    get_filename_component(name ${dir} NAME)
    quilo_wanted(${name} wanted)
    if(wanted AND IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endmacro()

# quilo_service(NAME): the library quilo_NAME is a service. The program links it and calls its
# NAME_register() (defined in the service's own folder) at start-up; nothing else lists it.
function(quilo_service name)
  set_property(GLOBAL APPEND PROPERTY QUILO_SERVICES ${name})
endfunction()
