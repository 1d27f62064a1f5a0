# PE images: resource tree read and written back, version resource, checksum; the edited images
# are handed to binutils and pev/icoutils.
include(${CMAKE_CURRENT_SOURCE_DIR}/pe_fixture/fixtures.cmake)
quilo_gtest(formats_pe_test SOURCES pe_test.cpp DEPS quilo_formats_pe LABELS binl)
add_dependencies(formats_pe_test quilo_pe_fixtures)
target_compile_definitions(formats_pe_test PRIVATE QUILO_PE_FIXTURE_DIR="${QUILO_PE_FIXTURE_DIR}"
  QUILO_PE_FIXTURES_BUILT=${QUILO_PE_FIXTURES_BUILT}
  QUILO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
