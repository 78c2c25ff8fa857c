# The tests' shared helpers (waiting with a deadline), usable from every track's tests.
add_library(varnhold_test_support INTERFACE)
target_include_directories(varnhold_test_support INTERFACE ${PROJECT_SOURCE_DIR}/tests/support/include)

# varnhold_test(NAME SOURCES... LIBS ...): one GoogleTest executable, registered with CTest.
function(varnhold_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} varnhold_test_support GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VARNHOLD_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
