# kelo_library(NAME [RECURSE [EXCLUDE ROOM...]]): a static library from every .cpp/.c file of
# the current folder, with RECURSE of its rooms too but those named after EXCLUDE (rooms that
# are libraries of their own), so that adding a component or a room needs no edit here.
function(kelo_library name)
  cmake_parse_arguments(ARG "RECURSE" "" "EXCLUDE" ${ARGN})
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
  # Labelled by binary, so a run can pick binaries (ctest -L).
  # A test that skips itself (a missing facility) counts as skipped, not passed.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS ${name} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()
