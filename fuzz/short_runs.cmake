# The fuzz targets as tests of the test build, when a built fuzz build is
# named by KVL_FUZZ_BUILD (scripts/test.sh does so where clang is installed):
# each runs its kept corpus as a regression run, then fuzzes for a few seconds.
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
set(KVL_FUZZ_SHORT_SECONDS 15 CACHE STRING "Seconds of each fuzz target's short run")
foreach(name IN LISTS KVL_FUZZ_TARGETS)
  add_test(NAME fuzz_${name} COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run_target.sh
    ${KVL_FUZZ_BUILD}/fuzz/fuzz_${name} ${KVL_FUZZ_SHORT_SECONDS} ${PROJECT_BINARY_DIR}/fuzz-runs)
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endforeach()
