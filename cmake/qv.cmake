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
  else()
    # Header-only (or not yet written) package.
    add_library(qv_${name} INTERFACE)
    target_include_directories(qv_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(qv_${name} INTERFACE ${ARG_DEPS})
  endif()
  if(tests)
    add_executable(qv_${name}_tests ${tests})
    target_link_libraries(qv_${name}_tests PRIVATE qv_${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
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
