# How the cases of a GoogleTest binary become CTest tests.
#
# ORVID_CASES_PER_TEST_PROCESS 0 (the default): one CTest test per case, found
# by running the binary once at build time.
# ORVID_CASES_PER_TEST_PROCESS N > 0: the binary runs as a few processes that
# share its cases, about N cases each (GoogleTest's sharding), each a CTest
# test named <binary>/<i>of<count> with the same labels, run through
# scripts/run-test-shard.sh (a failed case runs once more on its own; a
# process in which no case has begun or ended for one case's timeout is
# stopped and run again within the test's own timeout of three; each case's
# result line goes to test-logs/ in the build folder). For builds whose
# processes are dear to start, such as the 32-bit build run under an emulator.
# ORVID_PEER_CASES_PER_TEST_PROCESS does the same for the binaries labelled
# "peer" (0: as ORVID_CASES_PER_TEST_PROCESS), whose cases take longer.
set(ORVID_CASES_PER_TEST_PROCESS 0 CACHE STRING "Cases one test process runs (0: one process per case)")
set(ORVID_PEER_CASES_PER_TEST_PROCESS 0 CACHE STRING "Cases one peer test process runs (0: as the others)")

include(GoogleTest)

# orvid_add_gtests(<target> <labels> <timeout> <cost> <sources...>): registers
# the cases of the GoogleTest binary <target>; <sources> are counted for their
# cases when the cases share processes, and those processes get CTest's COST
# <cost> (of tests run side by side, those of higher cost start first, so that
# the longest do not hold up the end of a run).
function(orvid_add_gtests target labels timeout cost)
  set(perProcess ${ORVID_CASES_PER_TEST_PROCESS})
  if("peer" IN_LIST labels AND ORVID_PEER_CASES_PER_TEST_PROCESS GREATER 0)
    set(perProcess ${ORVID_PEER_CASES_PER_TEST_PROCESS})
  endif()
  if(perProcess LESS_EQUAL 0)
    # NO_PRETTY_VALUES: a parameterised case is named by its suite's name
    # generator (or its index), never by the printed bytes of its parameter,
    # which differ in every build and cannot be named to ctest -R.
    gtest_discover_tests(${target}
      PROPERTIES TIMEOUT ${timeout} LABELS "${labels}"
      DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
    return()
  endif()
  # A parameterised case counts once: close enough to spread the work.
  set(cases 0)
  foreach(src ${ARGN})
    file(STRINGS ${src} found REGEX "^(TEST|TEST_F|TEST_P)\\(")
    list(LENGTH found n)
    math(EXPR cases "${cases} + ${n}")
  endforeach()
  math(EXPR count "(${cases} + ${perProcess} - 1) / ${perProcess}")
  if(count LESS 1)
    set(count 1)
  endif()
  # A process runs several cases one after the other.
  math(EXPR shardTimeout "${timeout} * 3")
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    math(EXPR number "${index} + 1")
    set(name ${target}/${number}of${count})
    add_test(NAME ${name}
             COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/run-test-shard.sh $<TARGET_FILE:${target}>
                     ${index} ${count} ${CMAKE_BINARY_DIR}/test-logs/${target}.${number}of${count}.log ${timeout})
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${shardTimeout} COST ${cost})
  endforeach()
endfunction()
