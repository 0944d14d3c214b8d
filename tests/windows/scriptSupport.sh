# Shared by the Windows program tests: failure counting, bounded waits and
# free ports.

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A TCP port on 127.0.0.1 that is free now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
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

# Asks the run of orvid.exe with process id $pid on admin port $1 to quit,
# waits for it to end and checks that it ended with 0 ($2 names the run in
# the failure; $3 is the admin login, admin:tembro when not given).
quit_run() {
  local answer status
  answer=$(curl -s -m 30 -u "${3:-admin:tembro}" "http://127.0.0.1:$1/quit")
  [[ "$answer" == *OK* ]] || fail "the quit route answered: $answer"
  wait_for bash -c "! kill -0 $pid 2>/dev/null" || fail "orvid.exe did not end"
  wait "$pid"
  status=$?
  pid=
  [ "$status" -eq 0 ] || fail "$2 ended with $status"
}
