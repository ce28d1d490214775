# libFuzzer targets (clang only), built with the sanitizers of SANITIZE.
# Every target gets a ctest test with the label "fuzz" that first replays
# its seed corpus (the regression cases) and then fuzzes for FUZZ_SECONDS;
# new inputs go to a scratch corpus in the build tree, never into the
# repository. scripts/fuzz.sh runs the same targets for longer.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "WITH_FUZZERS needs clang: configure with CC=clang CXX=clang++")
endif()
add_compile_options(-fsanitize=fuzzer-no-link)
set(FUZZ_SECONDS 4 CACHE STRING "seconds each fuzz target runs under ctest")
add_custom_target(fuzzers)

# add_fuzz_target(NAME SOURCE LIBRARY...): the seed corpus is corpus/NAME
# beside the calling CMakeLists.txt.
function(add_fuzz_target name source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARGN} isolated_fuzz_init project_warnings)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  set(scratch ${CMAKE_CURRENT_BINARY_DIR}/corpus/${name})
  file(MAKE_DIRECTORY ${scratch})
  add_test(NAME ${name}
    COMMAND ${name} -max_total_time=${FUZZ_SECONDS} -timeout=10 -max_len=8192 -rss_limit_mb=2048 -print_final_stats=1
            -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}- ${scratch} ${seeds})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
