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

# GoogleTest and GoogleMock, parsed once for every test source: one precompiled header that every
# test executable reuses. Parsing them costs more than many a test file's own code. The header
# records the compile options it was built with; the test targets share them (per-target include
# directories and macros the two headers do not read make no difference).
# In the sanitizer build the tests' own sources compile without optimisation: their code is the
# checks around the libraries' calls (which stay optimised), and at -O1 the test sources, full of
# instantiated coroutines and matchers, took a third to a half longer to compile than at -O0. The header
# shares the tests' options, or it would not be used.
set(VARNHOLD_TEST_OPTIONS "")
if(VARNHOLD_SANITIZE)
  set(VARNHOLD_TEST_OPTIONS "$<$<COMPILE_LANGUAGE:C,CXX>:-O0>")
endif()

add_library(varnhold_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
target_compile_options(varnhold_test_pch PRIVATE ${VARNHOLD_TEST_OPTIONS})
target_link_libraries(varnhold_test_pch PRIVATE GTest::gmock GTest::gtest)
target_precompile_headers(varnhold_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
set_target_properties(varnhold_test_pch PROPERTIES EXCLUDE_FROM_ALL ON)

# varnhold_test(NAME SOURCES... LIBS ...): one GoogleTest executable, registered with CTest under the
# label "unit". Without VARNHOLD_UNIT_TESTS the target still exists (so a directory may add to it)
# but is neither built by default nor registered.
function(varnhold_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VARNHOLD_TEST_OPTIONS})
  # Tests compile in batches wherever the project's unity builds are on, the crypto library's too.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${VARNHOLD_UNITY_BUILD})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} varnhold_test_support GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM varnhold_test_pch)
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
