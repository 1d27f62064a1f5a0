# Stand-in PE images for the PE and boot-manager tests, built with mingw-w64 (windres + gcc)
# into ${QUILO_PE_FIXTURE_DIR}. Without mingw the directory stays empty and the tests skip.
# The directory and whether the images are built are set in every including scope (the tests
# skip only without mingw, and fail when the images are missing with it); the rules are made once.
set(QUILO_PE_FIXTURE_DIR ${CMAKE_BINARY_DIR}/tests/pe_fixtures)
find_program(QUILO_MINGW64_WINDRES x86_64-w64-mingw32-windres)
find_program(QUILO_MINGW64_GCC x86_64-w64-mingw32-gcc)
find_program(QUILO_MINGW32_WINDRES i686-w64-mingw32-windres)
find_program(QUILO_MINGW32_GCC i686-w64-mingw32-gcc)
if(QUILO_MINGW64_WINDRES AND QUILO_MINGW64_GCC AND QUILO_MINGW32_WINDRES AND QUILO_MINGW32_GCC)
  set(QUILO_PE_FIXTURES_BUILT 1)
else()
  set(QUILO_PE_FIXTURES_BUILT 0)
endif()
include_guard(GLOBAL)
set(fixture_src ${CMAKE_CURRENT_LIST_DIR})
set(fixture_outputs)
# quilo_pe_fixture(NAME BITS VERSION XSL-FILE-OR-EMPTY [LINK-FLAGS...])
function(quilo_pe_fixture name bits ver xsl)
  if(bits EQUAL 64)
    set(windres ${QUILO_MINGW64_WINDRES})
    set(gcc ${QUILO_MINGW64_GCC})
  else()
    set(windres ${QUILO_MINGW32_WINDRES})
    set(gcc ${QUILO_MINGW32_GCC})
  endif()
  set(VER ${ver})
  set(DIR ${fixture_src})
  set(XSL_LINE "")
  if(xsl)
    set(XSL_LINE "\"BOOTMGR.XSL\" 23 \"${fixture_src}/${xsl}\"")
  endif()
  set(rc ${QUILO_PE_FIXTURE_DIR}/${name}.rc)
  configure_file(${fixture_src}/fixture.rc.in ${rc} @ONLY)
  set(out ${QUILO_PE_FIXTURE_DIR}/${name}.exe)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${windres} ${rc} -O coff -o ${QUILO_PE_FIXTURE_DIR}/${name}.o
    COMMAND ${gcc} -s ${ARGN} ${fixture_src}/main.c ${QUILO_PE_FIXTURE_DIR}/${name}.o -o ${out}
    DEPENDS ${rc} ${fixture_src}/main.c ${fixture_src}/mui.bin ${fixture_src}/bootmgr.xsl ${fixture_src}/bootmgr_two.xsl
    COMMENT "Stand-in PE image ${name}.exe"
    VERBATIM)
  set(fixture_outputs ${fixture_outputs} ${out} PARENT_SCOPE)
endfunction()
file(MAKE_DIRECTORY ${QUILO_PE_FIXTURE_DIR})
if(QUILO_PE_FIXTURES_BUILT)
  # The 64-bit images keep their base relocations after the resources; the 32-bit one has
  # none, so its resources are the last section.
  quilo_pe_fixture(full64 64 "10,0,19041,1" bootmgr.xsl)
  quilo_pe_fixture(full32 32 "10,0,19041,1" bootmgr.xsl -Wl,--disable-reloc-section)
  quilo_pe_fixture(noxsl64 64 "10,0,19041,1" "")
  quilo_pe_fixture(two64 64 "10,0,19041,1" bootmgr_two.xsl)
else()
  message(STATUS "mingw-w64 not found: PE tests skip their stand-in images")
endif()
add_custom_target(quilo_pe_fixtures DEPENDS ${fixture_outputs})
