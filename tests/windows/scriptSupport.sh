# Shared by the Windows program tests: failure counting and bounded waits.

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Waits (at most 180 s: wine starts programs slowly on a loaded host) until
# the command succeeds.
wait_for() {
  local deadline=$((SECONDS + 180))
  until "$@"; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.2
  done
}
