# Shared by the Windows program tests: failure counting, bounded waits,
# free ports and the recording test server.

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

# Waits until the run of orvid.exe writing console.txt says its admin server
# listens on port $1; otherwise ends the test with what the run printed, as
# nothing after it can pass.
wait_for_admin() {
  wait_for grep -q "Admin server listening on port $1" console.txt && return 0
  echo "FAIL: the admin server did not start; the run printed:"
  tail -n 40 console.txt
  exit 1
}

# Starts the Ranzel test server program $1 (sources on its port + 1),
# recording into folder $2, with a bounded number of tries for a pair of free
# ports; sets port and peer (its process id), or ends the test.
start_recording_server() {
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    "$1" --port "$port" --password s3cret --record-dir "$2" --quiet > peer.txt 2>&1 &
    peer=$!
    wait_for bash -c "grep -q 'listening on' peer.txt || ! kill -0 $peer 2>/dev/null"
    kill -0 "$peer" 2>/dev/null && return 0
    peer=
  done
  echo "FAIL: the test server did not start: $(cat peer.txt)"
  exit 1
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
