# The boot-manager stylesheet edit and the Microsoft boot manager copies, on stand-in PE images.
include(${PROJECT_SOURCE_DIR}/tests/formats/pe_fixture/fixtures.cmake)
find_package(pugixml REQUIRED)
quilo_gtest(binl_bm_test SOURCES bm_test.cpp DEPS quilo_binl_logic pugixml::pugixml LABELS binl)
add_dependencies(binl_bm_test quilo_pe_fixtures)
target_compile_definitions(binl_bm_test PRIVATE QUILO_PE_FIXTURE_DIR="${QUILO_PE_FIXTURE_DIR}"
  QUILO_PE_FIXTURES_BUILT=${QUILO_PE_FIXTURES_BUILT}
  QUILO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
