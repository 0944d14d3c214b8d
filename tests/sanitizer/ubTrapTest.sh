#!/usr/bin/env bash
# Runs a program of the test code that overflows a signed int, with the
# sanitizer options the run gives every test but their reports on standard
# error instead of the report folder (the leak checker's options share the
# report's path), and passes when the process failed with AddressSanitizer's
# report of the trap, naming the line.
# Usage: ubTrapTest.sh <program>
set -uo pipefail
program=$1
without_path() {
  printf '%s' "$1" | tr ':' '\n' | grep -v '^log_path=' | paste -sd: -
}
options=$(without_path "${ASAN_OPTIONS:-}")
output=$(ASAN_OPTIONS="$options" LSAN_OPTIONS="$(without_path "${LSAN_OPTIONS:-}")" \
         UBSAN_OPTIONS="$(without_path "${UBSAN_OPTIONS:-}")" "$program" 2>&1)
status=$?
failures=0
[ "$status" -ne 0 ] || { echo "FAIL: the overflow did not end the process"; failures=1; }
if ! grep -q "AddressSanitizer: ILL" <<<"$output" || ! grep -q "ubTrap.cpp:9" <<<"$output"; then
  echo "FAIL: no AddressSanitizer report of the trap at ubTrap.cpp:9 (ASAN_OPTIONS=$options)"
  failures=1
fi
[ "$failures" -eq 0 ] || { echo "--- output"; echo "$output"; }
exit "$failures"
