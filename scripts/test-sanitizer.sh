#!/usr/bin/env bash
# Builds orvid, its tests and test peers with g++ and a sanitizer, then runs
# every unit test (under ThreadSanitizer those whose cases start a thread)
# and the peer tests that drive threads and memory hardest
# (ORVID_SANITIZE_PEER_TESTS in tests/CMakeLists.txt; the native suite runs
# every peer test), so every program the tests start (orvid itself, the test
# peers) is the sanitized one. The other peer tests are not built.
#
#   bash scripts/test-sanitizer.sh asan [ctest arguments]
#        AddressSanitizer with LeakSanitizer, and UndefinedBehaviorSanitizer
#        (no recovery) into build-asan/
#   bash scripts/test-sanitizer.sh tsan [ctest arguments]
#        ThreadSanitizer into build-tsan/
#   ORVID_SETUP_ONLY=1   install what the build needs and stop
#   ORVID_TEST_JOBS=N    tests run N at a time, peer tests 2N (default: half
#                        the cores, at least 2)
#   ORVID_TEST_TIME_SCALE=F  how much longer tests may wait (default 3 for
#                        asan, 6 for tsan)
#   ORVID_TEST_CASES_PER_PROCESS=N  unit test cases one test process runs
#                        (default 25 for asan, 0 for tsan; 0: each case in a
#                        process of its own, a CTest test named after it)
#
# Sanitizer reports are written to build-<kind>/sanitizer-reports/, also
# those of processes whose exit code no test looks at; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
kind=${1:?usage: test-sanitizer.sh asan|tsan [ctest arguments]}
shift

ORVID_SETUP_ONLY=1 bash scripts/setup.sh
if [ "${ORVID_SETUP_ONLY:-0}" = 1 ]; then
  exit 0
fi

out=$top/build-$kind
reports=$out/sanitizer-reports
case $kind in
  asan)
    options=(-DORVID_ASAN=ON -DORVID_UBSAN=ON)
    # The test code stops at undefined behaviour with a trap instead of
    # UBSan's report, which takes a fifth less compiling of it: the trap
    # ends the process with AddressSanitizer's report of the signal, with
    # file and line (handle_sigill), so it still fails the run. The program's
    # code keeps UBSan's own reports.
    test_options="-O0;-g1;-fsanitize-undefined-trap-on-error"
    time_scale=3
    cases_per_process=25
    # The capture test preloads the OSS emulation library into the program,
    # ahead of the ASan runtime; the runtime still works, so it may start.
    export ASAN_OPTIONS="detect_leaks=1:verify_asan_link_order=0:handle_sigill=1:log_path=$reports/asan"
    # Leaks inside third-party libraries are listed in lsan.supp; the list of
    # suppressions used is not printed, so it leaves no report file.
    export LSAN_OPTIONS="log_path=$reports/lsan:suppressions=$top/scripts/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
    ;;
  tsan)
    options=(-DORVID_TSAN=ON)
    test_options="-O0;-g1"
    time_scale=6
    cases_per_process=0
    export TSAN_OPTIONS="second_deadlock_stack=1:log_path=$reports/tsan:suppressions=$top/scripts/tsan.supp"
    ;;
  *)
    echo "test-sanitizer.sh: unknown kind $kind (asan or tsan)" >&2
    exit 2
    ;;
esac

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
rm -rf "$reports"
mkdir -p "$reports"
# -O1 and line tables only: the sanitizers find the same faults and report
# them with file and line, and compiling takes about 40 % less time than at
# -O2 -g. The test code (test binaries, their support and the test servers),
# most of what is compiled, is compiled at -O0, in about 60 % of the time of
# -O1: it only drives the program's code, which keeps -O1. The benchmarks are
# not built: the suite does not run them; nor are the peer tests left to the
# native suite (ORVID_PEER_TESTS=sanitize), nor the fuzz targets' replay of
# their committed inputs (ORVID_FUZZ_REPLAY=OFF): the fuzz leg runs those
# inputs under AddressSanitizer and UndefinedBehaviorSanitizer, and no parser
# starts a thread. The ThreadSanitizer build leaves out the unit test files
# whose cases start no thread (ORVID_THREADLESS_UNIT_TESTS in
# tests/CMakeLists.txt).
# A test process of the AddressSanitizer build costs about half a second of
# processor time to start and end (its runtime's set-up and the leak check),
# more than most unit cases take, so there the unit test binaries run their
# cases in processes of 25 (scripts/run-test-shard.sh: a failed case runs
# once more on its own, a process that crashes or hangs has its share run
# again; each case's result is in test-logs/). The peer tests, which wait
# for real time, keep a process of their own per test (the cases of a
# parameterised table share theirs), so that as many wait side by side as
# before. A ThreadSanitizer process costs about a tenth of a second: there
# every case keeps its own process.
per_process=${ORVID_TEST_CASES_PER_PROCESS:-$cases_per_process}
peer_per_process=1
[ "$per_process" = 0 ] && peer_per_process=0
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DORVID_TEST_COMPILE_OPTIONS="$test_options" -DORVID_BENCHMARKS=OFF -DORVID_FUZZ_REPLAY=OFF \
  -DORVID_PEER_TESTS=sanitize \
  -DORVID_CASES_PER_TEST_PROCESS="$per_process" -DORVID_PEER_CASES_PER_TEST_PROCESS="$peer_per_process" \
  -DORVID_TEST_TIMEOUT=900 "${options[@]}" "${launcher[@]}" >/dev/null
# The sanitizer options reach the build's own runs (test discovery) too.
cmake --build "$out" -j"${ORVID_BUILD_JOBS:-$(nproc)}"

# Sanitized programs run a few times slower (ThreadSanitizer the most), so
# tests give their deadlines more room, and ctest each test more time.
export ORVID_TEST_TIME_SCALE="${ORVID_TEST_TIME_SCALE:-$time_scale}"
jobs=${ORVID_TEST_JOBS:-$(( $(nproc) / 2 > 2 ? $(nproc) / 2 : 2 ))}
rc=0
# As in the normal suite, a failed test runs once more before it counts: the
# network tests wait on real processes and can lose a race on a loaded host.
# The peer tests, which mostly wait for real time to pass, run twice as many
# at a time. A sanitizer report fails the run whatever the tests said (below).
# The tests labelled "threads" (ThreadSanitizer's groups of cases in one
# process) run only when asked for (-L threads): every one of their cases
# also runs in the other tests.
others=peer
[ $# -eq 0 ] && others='peer|threads'
rm -rf "$out/test-logs"
(cd "$out" && ctest --output-on-failure --repeat until-pass:2 -j"$jobs" -LE "$others" "$@") || rc=1
(cd "$out" && ctest --output-on-failure --repeat until-pass:2 -j"$(( jobs * 2 ))" -L peer "$@") || rc=1

# Each case's result, from the logs of the processes that ran them.
if [ -d "$out/test-logs" ]; then
  echo "$kind: cases passed: $(cat "$out"/test-logs/*.log | grep -c '^\[       OK \]'), skipped: $(cat "$out"/test-logs/*.log | grep -c '^\[  SKIPPED \] .*(')"
fi
if [ -n "$(ls -A "$reports")" ]; then
  echo "$kind: sanitizer reports:"
  for f in "$reports"/*; do
    echo "==== $f"
    head -c 20000 "$f"
  done
  rc=1
fi
exit $rc
