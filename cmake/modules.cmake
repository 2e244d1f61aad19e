# Warnings are errors for our own code on both targets.
set(TOBRINEL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# tobrinel_unity(TARGET): the target's sources are compiled in batches, each batch as one
# translation unit. Our code is template-heavy (JSON, expected, the standard library), and every
# unit instantiated and compiled the same templates again: batches halve the compile time of a
# build. Sources must therefore keep their file-local names distinct within a library.
function(tobrinel_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # In a batch every source is an included file, so GCC takes a class of a source that holds a
  # file-local type for one of a header.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  # The Windows backends each keep their own small helpers around the API (wide strings, file
  # tests) under the same names; they stay units of their own.
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "(^|/)windows/|_windows\\.cc$")
  if(sources)
    set_source_files_properties(${sources} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# tobrinel_module(NAME SOURCES ... [DEPS ...]): one static library per folder of src/.
function(tobrinel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tobrinel_${name} STATIC ${M_SOURCES})
  target_include_directories(tobrinel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(tobrinel_${name} PRIVATE ${TOBRINEL_WARNINGS})
  target_link_libraries(tobrinel_${name} PUBLIC ${M_DEPS})
  tobrinel_unity(tobrinel_${name})
endfunction()

# tobrinel_test(NAME SOURCES ... [DEPS ...]): one GoogleTest executable per module. On Linux every
# test case is registered with ctest; the Windows executables are run under Wine by scripts/test.
function(tobrinel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${T_SOURCES})
  target_compile_options(${name}_test PRIVATE ${TOBRINEL_WARNINGS})
  target_link_libraries(${name}_test PRIVATE ${T_DEPS} tobrinel_testing GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name}_test REUSE_FROM tobrinel_pch)
  set_property(GLOBAL APPEND PROPERTY TOBRINEL_TESTS ${name}_test)
  if(NOT WIN32)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
