# cmake -P ReportSkips.cmake <build tree>/Testing/Temporary
#
# Run by ctest after the tests (CTEST_CUSTOM_POST_TEST, in the build tree's
# CTestCustom.cmake): prints the reason of every test that skipped, so that
# ctest's normal output says why and not only "Skipped". A test that skips
# prints one line "SKIP: <reason>" and exits 77 (SKIP_RETURN_CODE); ctest
# shows its output only with -V, but keeps it in its log. While ctest runs
# (the post-test step included) the log of this run is LastTest*.log.tmp,
# renamed to LastTest*.log at the end; the .log is the run before.
file(GLOB logs "${CMAKE_ARGV3}/LastTest*.log.tmp")
if(NOT logs)
  return()
endif()
list(GET logs 0 log)
file(STRINGS "${log}" lines)
set(test "")
set(reasons "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9]+/[0-9]+ Test: (.+)$")
    set(test "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^SKIP: (.+)$" AND NOT test STREQUAL "")
    string(APPEND reasons "  ${test}: ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
if(NOT reasons STREQUAL "")
  message("Why the skipped tests skipped:\n${reasons}")
endif()
