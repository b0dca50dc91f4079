# Prints, at the end of a ctest run, the tests that were skipped and what each needs: CTest itself
# shows a skipped test as "***Skipped" and no more, even with --output-on-failure. Run by the
# build folder's CTestCustom.cmake (CTEST_CUSTOM_POST_TEST), with the log of the run:
#
#   cmake -DLOG=<build>/Testing/Temporary/LastTest.log -P skipped_tests.cmake
#
# A test that skips prints one line saying what it needs: "SKIPPED: needs ..." (tests/skip-unless
# and the Python tests), or a GoogleTest case's GTEST_SKIP() message after its "Skipped" line.
# The log holds the output of every test that ran; a run that ran none (ctest -N) leaves none,
# since CTEST_CUSTOM_PRE_TEST removes the one of the run before.

# While the run ends, ctest still writes its log under the name LOG.tmp, renamed to LOG after this.
if(DEFINED LOG AND EXISTS "${LOG}.tmp")
  file(STRINGS "${LOG}.tmp" lines)
elseif(DEFINED LOG AND EXISTS "${LOG}")
  file(STRINGS "${LOG}" lines)
else()
  return()
endif()

set(skipped "")
set(name "")
set(after_gtest_skip OFF)
set(reason "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9]+/[0-9]+ Test: (.+)$")
    set(name "${CMAKE_MATCH_1}")
    set(reason "")
  elseif(line STREQUAL "<end of output>")
    if(NOT reason STREQUAL "")
      list(APPEND skipped "  ${name}: ${reason}")
    endif()
    set(after_gtest_skip OFF)
  elseif(reason STREQUAL "")
    if(after_gtest_skip)
      set(reason "${line}")
      set(after_gtest_skip OFF)
    elseif(line MATCHES "^[Ss][Kk][Ii][Pp][Pp][Ee][Dd]: (.+)$")
      set(reason "${CMAKE_MATCH_1}")
    elseif(line MATCHES ":[0-9]+: Skipped$")
      set(after_gtest_skip ON)
    endif()
  endif()
endforeach()

if(skipped)
  list(SORT skipped)
  list(LENGTH skipped count)
  list(JOIN skipped "\n" text)
  # On standard output: ctest shows what the command prints there.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo
                          "\nSkipped (${count}), each with what it needs:\n${text}")
endif()
