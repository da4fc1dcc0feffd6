# Build settings shared by the tests, their fixtures and the benchmark helpers.

# Line tables are enough for a failing test's backtrace; full debug information made up
# about a third of the tests' compile time. The programs keep the build type's.
set(VARNHOLT_TEST_DEBUG_FLAGS -g1 CACHE STRING
    "Debug information flags of the tests and benchmark helpers")
# Test files compiled together, this many to a unit, share the work on the headers and
# templates they have in common (a batch of eight took 40 % of the CPU time of its files
# compiled one by one). 0 compiles each file by itself.
set(VARNHOLT_TEST_UNITY_BATCH_SIZE 8 CACHE STRING
    "Test files compiled as one unit (0: each file by itself)")

# varnholt_test_target(<target> [UNITY] [PCH <target>]): warnings, the debug level above,
# the precompiled headers of <target> (itself set up by this function) and, with UNITY,
# the batches above.
function(varnholt_test_target target)
  cmake_parse_arguments(TEST "UNITY" "PCH" "" ${ARGN})
  target_compile_options(${target} PRIVATE -Wall -Wextra ${VARNHOLT_TEST_DEBUG_FLAGS})
  if(VARNHOLT_PRECOMPILED_HEADERS AND TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM ${TEST_PCH})
  endif()
  if(TEST_UNITY AND VARNHOLT_TEST_UNITY_BATCH_SIZE GREATER 0)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VARNHOLT_TEST_UNITY_BATCH_SIZE})
  endif()
endfunction()
