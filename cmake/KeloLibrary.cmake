# kelo_library(NAME [RECURSE [EXCLUDE ROOM...]] [ASIO]): a static library from every .cpp/.c file
# of the current folder, with RECURSE of its rooms too but those named after EXCLUDE (rooms that
# are libraries of their own), so that adding a component or a room needs no edit here. ASIO:
# its sources use Asio, whose headers join its precompiled ones.
function(kelo_library name)
  cmake_parse_arguments(ARG "RECURSE;ASIO" "" "EXCLUDE" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    foreach(room ${ARG_EXCLUDE})
      list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${room}/")
    endforeach()
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  if(ARG_ASIO)
    kelo_precompile(${name} ASIO)
  else()
    kelo_precompile(${name})
  endif()
endfunction()

# kelo_test(NAME DIR LIBS...): one test binary from every .cpp under tests/DIR.
function(kelo_test name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARGN} kelo_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KELO_BINARY_DIR="${PROJECT_BINARY_DIR}"
    KELO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # The binaries whose libraries add no definitions of their own compile with kelo_base_tests'
  # flags and share its precompiled header.
  if(kk_link IN_LIST ARGN)
    kelo_precompile(${name} TESTS ASIO)
  elseif(TARGET kelo_base_tests AND name MATCHES "^(kk_link_media_tests|kk_link_ffi_tests|kelo_kit_tests)$")
    kelo_precompile(${name} REUSE_FROM kelo_base_tests)
  else()
    kelo_precompile(${name} TESTS)
  endif()
  # Labelled by binary, so a run can pick binaries (ctest -L).
  # A test that skips itself (a missing facility) counts as skipped, not passed.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS ${name} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()
