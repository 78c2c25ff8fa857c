# The tests' shared helpers (waiting with a deadline), usable from every track's tests.
add_library(varnhold_test_support INTERFACE)
target_include_directories(varnhold_test_support INTERFACE ${PROJECT_SOURCE_DIR}/tests/support/include)
if(VARNHOLD_SANITIZE)
  # The sanitizers' defaults for every test executable (see the file). An object library: a member
  # of a static one would never be pulled in, as nothing but the sanitizer runtime names it.
  add_library(varnhold_sanitizer_options OBJECT ${PROJECT_SOURCE_DIR}/cmake/sanitizer_options.cpp)
  target_sources(varnhold_test_support INTERFACE $<TARGET_OBJECTS:varnhold_sanitizer_options>)
endif()

# Every unit test executable, for a build that wants only those: `cmake --build B --target varnhold_unit_tests`.
add_custom_target(varnhold_unit_tests)

# varnhold_test(NAME SOURCES... LIBS ...): one GoogleTest executable, registered with CTest under the
# label "unit". Without VARNHOLD_UNIT_TESTS the target still exists (so a directory may add to it)
# but is neither built by default nor registered.
function(varnhold_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} varnhold_test_support GTest::gmock GTest::gtest_main)
  if(NOT VARNHOLD_UNIT_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  add_dependencies(varnhold_unit_tests ${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VARNHOLD_SOURCE_DIR=${PROJECT_SOURCE_DIR}" LABELS unit)
endfunction()

# varnhold_library_for_tests(TARGET): a library the build needs only for its unit tests when nothing
# else links it; without VARNHOLD_UNIT_TESTS it is built only as a dependency of an executable.
function(varnhold_library_for_tests target)
  if(NOT VARNHOLD_UNIT_TESTS)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()
