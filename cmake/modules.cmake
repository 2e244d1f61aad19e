# Warnings are errors for our own code on both targets.
set(TOBRINEL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# tobrinel_module(NAME SOURCES ... [DEPS ...]): one static library per folder of src/.
function(tobrinel_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tobrinel_${name} STATIC ${M_SOURCES})
  target_include_directories(tobrinel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(tobrinel_${name} PRIVATE ${TOBRINEL_WARNINGS})
  target_link_libraries(tobrinel_${name} PUBLIC ${M_DEPS})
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
