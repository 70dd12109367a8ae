# One library target per package folder. Sources are the folder's *.cpp files
# except *_test.cpp and main.cpp; tests are its *_test.cpp files, one test
# binary per package, each CTest name prefixed "<package>." so one package's
# tests run alone with `ctest -R '^<package>\.'`.
include(GoogleTest)

# qv_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
function(qv_package name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|/main)\\.cpp$")
  if(srcs)
    add_library(qv_${name} STATIC ${srcs})
    target_include_directories(qv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(qv_${name} PUBLIC ${ARG_DEPS})
    set_property(GLOBAL APPEND PROPERTY QV_LIBRARIES qv_${name})
    qv_library_unity(qv_${name})
    if(QV_FUZZ)
      target_compile_options(qv_${name} PRIVATE ${QV_FUZZ_COVERAGE})
      target_link_libraries(qv_${name} PUBLIC qv_fuzz_coverage)
    endif()
  else()
    # Header-only (or not yet written) package.
    add_library(qv_${name} INTERFACE)
    target_include_directories(qv_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(qv_${name} INTERFACE ${ARG_DEPS})
  endif()
  if(tests)
    add_executable(qv_${name}_tests ${tests})
    target_link_libraries(qv_${name}_tests PRIVATE qv_${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    qv_test_options(qv_${name}_tests)
    qv_test_pch(qv_${name}_tests)
    qv_test_unity(qv_${name}_tests)
    # CTest starts every test binary once per test, and a position-independent
    # sanitizer binary spends ~40 % of its start-up applying half a million
    # relative relocations; a fixed-address binary has none.
    target_link_options(qv_${name}_tests PRIVATE -no-pie)
    gtest_discover_tests(qv_${name}_tests
      TEST_PREFIX "${name}."
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120)
  endif()
  # Fuzz entry points (<stem>_fuzz.cc, a suffix the library glob skips) become
  # fuzz_<package>_<stem> in fuzz builds; scripts/fuzz runs them.
  if(QV_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cc)
    foreach(fuzzer ${fuzzers})
      get_filename_component(stem ${fuzzer} NAME_WE)
      set(target fuzz_${name}_${stem})
      string(REGEX REPLACE "_fuzz$" "" target ${target})
      add_executable(${target} ${fuzzer})
      target_compile_options(${target} PRIVATE ${QV_FUZZ_COVERAGE})
      target_link_libraries(${target} PRIVATE qv_${name} ${ARG_TEST_DEPS} qv_fuzz_coverage
        -Wl,--allow-multiple-definition ${qv_libfuzzer} Threads::Threads)
      set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
      add_dependencies(fuzzers ${target})
      # scripts/fuzz seeds each run from the target's own folder of inputs,
      # testdata/fuzz/<stem> without the suffix.
      string(REGEX REPLACE "_fuzz$" "" seeds ${stem})
      file(APPEND ${PROJECT_BINARY_DIR}/fuzz/manifest.txt
        "${target} ${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz/${seeds}\n")
    endforeach()
  endif()
endfunction()

# The test framework's headers, precompiled once per build and shared by every
# test binary: gmock.h and gtest.h cost more to parse than most test files
# take to compile. QV_PCH=OFF compiles them in each file again. g++ refuses a
# precompiled header made without a macro the file defines, so every test
# target and the header compile with -pthread (some test targets get it from
# pkg-config, most do not).
function(qv_test_pch target)
  if(NOT QV_PCH)
    return()
  endif()
  if(NOT TARGET qv_test_pch)
    add_library(qv_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/test_pch.cc)
    target_link_libraries(qv_test_pch PRIVATE GTest::gmock GTest::gtest)
    target_compile_options(qv_test_pch PRIVATE -pthread)
    qv_test_options(qv_test_pch)
    target_precompile_headers(qv_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
  endif()
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} REUSE_FROM qv_test_pch)
endfunction()

# A package's test files compile in batches of QV_UNITY_BATCH as one
# translation unit each: they share the test framework's and our headers'
# template instances, which otherwise each file parses and generates again.
# A file that cannot share a unit (a clashing local name it must keep) sets
# SKIP_UNITY_BUILD_INCLUSION.
function(qv_test_unity target)
  if(QV_UNITY_BATCH GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH})
  endif()
endfunction()

# A package's library files compile in batches of QV_LIB_UNITY_BATCH too: a
# library file's time is mostly its headers, and both the sanitizer and the
# release build compile every library. File-local names (anonymous namespace,
# namespace-scope `static`, macros) must then be unique within the package:
# scripts/unity_names.py, run by scripts/lint, lists the ones that are not. A
# file with its own compile options (set_source_files_properties) stays apart.
function(qv_library_unity target)
  if(QV_LIB_UNITY_BATCH GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${QV_LIB_UNITY_BATCH})
  endif()
endfunction()

# In the sanitizer builds the test files compile without optimisation: they
# are thin drivers of the code under test (which keeps its -O1), and -O0
# takes a third less compile time with the same sanitizer checks.
function(qv_test_options target)
  if(QV_SANITIZE OR QV_TSAN)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()
