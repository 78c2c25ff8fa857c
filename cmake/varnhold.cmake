# The tests' shared helpers (waiting with a deadline), usable from every track's tests.
add_library(varnhold_test_support INTERFACE)
target_include_directories(varnhold_test_support INTERFACE ${PROJECT_SOURCE_DIR}/tests/support/include)
if(VARNHOLD_SANITIZE)
  # The sanitizers' defaults for every test executable (see the file). An object library: a member
  # of a static one would never be pulled in, as nothing but the sanitizer runtime names it.
  add_library(varnhold_sanitizer_options OBJECT ${PROJECT_SOURCE_DIR}/cmake/sanitizer_options.cpp)
  target_sources(varnhold_test_support INTERFACE $<TARGET_OBJECTS:varnhold_sanitizer_options>)
elseif(VARNHOLD_TSAN)
  # ThreadSanitizer's defaults, with the suppression file of this checkout (see the file).
  add_library(varnhold_sanitizer_options OBJECT ${PROJECT_SOURCE_DIR}/cmake/tsan_options.cpp)
  target_compile_definitions(varnhold_sanitizer_options PRIVATE
    VARNHOLD_TSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
  target_sources(varnhold_test_support INTERFACE $<TARGET_OBJECTS:varnhold_sanitizer_options>)
endif()

# Every unit test executable, for a build that wants only those: `cmake --build B --target varnhold_unit_tests`.
add_custom_target(varnhold_unit_tests)

# The unit test executables whose tests start threads or fork, or whose code under test does: the
# ones ThreadSanitizer has something to check in. `make tsan` builds them (target
# varnhold_thread_tests) and runs their tests (CTest label "threads") in the VARNHOLD_TSAN build.
set(VARNHOLD_THREAD_TESTS
  # crypto/: the per-thread error queues and generators, fork detection, the locks of keys
  qel_lc_thread_tests qel_lc_err_tests qel_lc_rand_tests qel_lc_ube_tests qel_lc_bn_tests qel_lc_rsa_tests
  qel_lc_dsa_tests qel_lc_kem_tests qel_lc_mldsa_tests qel_lc_wrap_tests
  # sdk/: wakers and locks across threads, the blocking pool, loopback peers on their own threads
  qel-wrenfold-types-tests qel-wrenfold-async-tests qel-wrenfold-runtime-api-tests qel-credential-types-tests
  qel-wrenfold-runtime-tests qel-wrenfold-runtime-transport-tests qel-wrenfold-telemetry-tests
  qel-wrenfold-http-client-tests qel-runtime-over-transport-tests qel-sdk-tokenry-tests qel-config-tests
  # src/: the worker pool, started programs and their reapers, watches, the instance listener
  varnhold_utils_tests varnhold_tests varnhold_protocol_tests varnhold_ui_tests varnhold_commands_tests
  varnhold_tessary_tests)
add_custom_target(varnhold_thread_tests)

# GoogleTest and GoogleMock, parsed once for every test source: one precompiled header that every
# test executable reuses. Parsing them costs more than many a test file's own code. The header
# records the compile options it was built with; the test targets share them (per-target include
# directories and macros the two headers do not read make no difference).
# In the sanitizer builds the tests' own sources compile without optimisation: their code is the
# checks around the libraries' calls (which stay optimised), and at -O1 the test sources, full of
# instantiated coroutines and matchers, took a third to a half longer to compile than at -O0. The header
# shares the tests' options, or it would not be used.
set(VARNHOLD_TEST_OPTIONS "")
if(VARNHOLD_SANITIZE OR VARNHOLD_TSAN)
  set(VARNHOLD_TEST_OPTIONS "$<$<COMPILE_LANGUAGE:C,CXX>:-O0>")
endif()

add_library(varnhold_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
target_compile_options(varnhold_test_pch PRIVATE ${VARNHOLD_TEST_OPTIONS})
target_link_libraries(varnhold_test_pch PRIVATE GTest::gmock GTest::gtest)
target_precompile_headers(varnhold_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
set_target_properties(varnhold_test_pch PROPERTIES EXCLUDE_FROM_ALL ON)

# Called at the top of a directory whose code (the SDK's, the application's) compiles without
# optimisation in the sanitizer build, as the tests' own sources do: its tests wait on loopback
# servers, processes and timers rather than compute, and at -O1 its coroutines took a third to a half
# longer to compile. (The crypto library stays at -O1.)
function(varnhold_unoptimised_under_sanitizers)
  if(VARNHOLD_SANITIZE)
    add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-O0>")
  endif()
endfunction()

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
  if(name IN_LIST VARNHOLD_THREAD_TESTS)
    add_dependencies(varnhold_thread_tests ${name})
    # The discovered tests get their second label when CTest reads them (a list-valued property does
    # not survive gtest_discover_tests): a file included after the discovery's own.
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"unit;threads\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# varnhold_library_for_tests(TARGET): a library the build needs only for its unit tests when nothing
# else links it; without VARNHOLD_UNIT_TESTS it is built only as a dependency of an executable.
function(varnhold_library_for_tests target)
  if(NOT VARNHOLD_UNIT_TESTS)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()
