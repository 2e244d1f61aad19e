# Warnings are errors for our own code on both targets.
set(TOBRINEL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# gold links our test executables, which carry every library below them, in about half the time
# of the default linker; a build on a machine without it keeps the default.
if(NOT WIN32)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=gold" TOBRINEL_HAVE_GOLD)
  if(TOBRINEL_HAVE_GOLD)
    add_link_options(-fuse-ld=gold)
  endif()
endif()

# tobrinel_unity(TARGET [TESTS]): the target's sources are compiled in batches, each batch as one
# translation unit. Our code is template-heavy (JSON, expected, the standard library, GoogleTest),
# and every unit instantiated and compiled the same templates again: batches halve the compile
# time of a debug build, and test executables, half of every build, gain as much in all builds.
# Sources must therefore keep their file-local names distinct within a library or test
# executable.
function(tobrinel_unity target)
  cmake_parse_arguments(U "TESTS" "" "" ${ARGN})
  # Libraries only in the Linux debug-type builds (debug, AddressSanitizer, ThreadSanitizer at
  # -O1, which compiles a third faster in batches than at -O2 source by source): at -O2 and above,
  # inlining across a batch brings false maybe-uninitialized warnings, and the Windows backends
  # keep small API helpers under the same names. Those builds compile them source by source.
  if(NOT U_TESTS AND (WIN32 OR NOT CMAKE_BUILD_TYPE STREQUAL "Debug"))
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # In a batch every source is an included file, so GCC takes a class of a source that holds a
  # file-local type for one of a header.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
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
  tobrinel_unity(${name}_test TESTS)
  set_property(GLOBAL APPEND PROPERTY TOBRINEL_TESTS ${name}_test)
  if(NOT WIN32)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
