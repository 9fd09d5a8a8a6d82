#!/usr/bin/env bash
# End to end: the real agent binary against the development hub on loopback,
# each case on a fresh data directory.
#   run_e2e.sh <agent> <devhub>
set -uo pipefail
agent=$1
devhub=$2
source "$(dirname "$0")/../e2e_lib/harness.sh"

# A hub with the given extra flags; sets HUB_HTTP, HUB_WS, HUB_PID.
start_hub() {
  local ready=$tmp/ready.$RANDOM
  "$devhub" -addr 127.0.0.1:0 -ready-file "$ready" -quiet "$@" &
  HUB_PID=$!
  pids+=("$HUB_PID")
  waitfor 20 test -s "$ready" || { fail "devhub did not start"; exit 1; }
  HUB_HTTP=$(jsonget '["http"]' < "$ready")
  HUB_WS=$(jsonget '["ws"]' < "$ready")
}

# A fake browser opener first on PATH: records the address it is given.
mkdir -p "$tmp/bin"
cat > "$tmp/bin/xdg-open" <<EOF
#!/bin/sh
echo "\$1" >> "$tmp/opened"
EOF
chmod +x "$tmp/bin/xdg-open"
export PATH="$tmp/bin:$PATH"
export CALVEX_ENGINE=echo
# Release checks (the update directive below asks for one) go to loopback,
# never to the real download host.
export CALVEX_UPDATE_URL=http://127.0.0.1:9/dl/update-none.json
unset CALVEX_DATA_DIR CALVEX_ENROLLMENT_TOKEN CALVEX_RESERVE

# ---- token enrollment, run, ctl, stop ----------------------------------------
start_hub -enroll-token tok-e2e -heartbeat-ms 300
main_hub=$HUB_PID
export CALVEX_HUB_URL=$HUB_WS
d=$tmp/node
out=$(CALVEX_DATA_DIR=$d "$agent" enroll tok-e2e 2>"$tmp/enroll.err"); rc=$?
check "enroll exits 0" test $rc -eq 0
node=${out#enrolled as }
check "enroll prints the node id" test -n "$node" -a "$out" = "enrolled as $node"
cred=$(cat "$d/creds/node_credential.secret")
check "credential stored" test -n "$cred"

out=$(CALVEX_DATA_DIR=$d "$agent" enroll tok-e2e 2>&1); rc=$?
check "a used token is refused" contains "$out" "error: enroll rejected (401): "
check "refusal exits 1" test $rc -eq 1

out=$(CALVEX_DATA_DIR=$tmp/fresh "$agent" run 2>&1); rc=$?
check "run refuses an unenrolled node" contains "$out" 'error: not enrolled; run `agent enroll <token>` first'
check "unenrolled run exits 1" test $rc -eq 1

out=$(CALVEX_DATA_DIR=$d "$agent" ctl status 2>&1); rc=$?
check "ctl without agent fails" contains "$out" 'error: could not reach a running agent (is `agent run` started?): '
check "ctl without agent exits 1" test $rc -eq 1

# A socket file left by a killed agent: bound, never served.
python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])' "$d/control.sock"
CALVEX_DATA_DIR=$d "$agent" run 2>"$tmp/run.err" &
run_pid=$!
pids+=("$run_pid")
ctl() { CALVEX_DATA_DIR=$d "$agent" ctl "$@"; }
connected() { ctl status | grep -q '"connected": true'; }
check "run connects (stale socket replaced)" waitfor 20 connected
st=$(ctl status)
check "status has connected_since" contains "$st" '"connected_since": "'
check "status has the echo model" contains "$st" '"echo/echo-1"'
check "status names the node" contains "$st" "\"node_id\": \"$node\""
check "status is enrolled" contains "$st" '"enrolled": true'
check "socket is 0600" test "$(stat -c %a "$d/control.sock")" = 600

code=$(curl -s -o /dev/null -w '%{http_code}' --unix-socket "$d/control.sock" -X POST http://unix/status)
check "POST /status is 405" test "$code" = 405
code=$(curl -s -o /dev/null -w '%{http_code}' --unix-socket "$d/control.sock" http://unix/status/)
check "/status/ is 404" test "$code" = 404
head=$(curl -s -I --unix-socket "$d/control.sock" http://unix/status)
check "HEAD answers JSON headers" contains "$head" "application/json"
body=$(curl -s --unix-socket "$d/control.sock" http://unix/status)
check "status body is compact JSON and a line feed" test "${body:0:12}" = '{"version":"' -a "$(curl -s --unix-socket "$d/control.sock" http://unix/status | tail -c 1 | od -An -c | tr -d ' ')" = '\n'

# A job in flight: a long message streams for a few seconds on the echo engine.
words=$(python3 -c 'print(" ".join(["w"] * 1500))')
curl -sN "$HUB_HTTP/v1/chat/completions" -H 'Content-Type: application/json' \
  -d "{\"model\":\"echo/echo-1\",\"stream\":true,\"messages\":[{\"role\":\"user\",\"content\":\"$words\"}]}" \
  > "$tmp/chat.out" &
chat_pid=$!
pids+=("$chat_pid")
inflight() { ctl status | grep -q '"inflight": 1'; }
check "inflight shows the running job" waitfor 10 inflight

# Beside it, a 12 s job (keepalives every 5 s while it runs) and a job the hub
# resets mid-way.
admin_job() {  # admin_job <request id> <words> <options JSON>
  local text
  text=$(python3 -c 'import sys; print(" ".join(["w"] * int(sys.argv[1])))' "$2")
  curl -s -X POST "$HUB_HTTP/admin/jobs" -d "{\"node_id\":\"$node\",\"wait_ms\":30000,\"options\":$3,\"dispatch\":{\"request_id\":\"$1\",\"model\":\"echo/echo-1\",\"kind\":\"chat\",\"chat\":{\"model\":\"echo/echo-1\",\"messages\":[{\"role\":\"user\",\"content\":\"$text\"}]}}}"
}
admin_job long-1 2400 '{"omit_payloads":true}' > "$tmp/long.json" &
long_pid=$!
pids+=("$long_pid")
inflight2() { ctl status | grep -q '"inflight": 2'; }
check "inflight counts both jobs" waitfor 10 inflight2
state=$(admin_job reset-1 1000 '{"omit_payloads":true,"reset_after_ms":300}' | jsonget '["state"]')
check "the hub reset a job mid-way" test "$state" = reset
wait "$chat_pid"
check "the chat streamed to its end" grep -q 'data: \[DONE\]' "$tmp/chat.out"
wait "$long_pid"
long_ok() {
  python3 - "$tmp/long.json" <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))
kinds = [f["kind_code"] for f in j["frames"]]
keepalives = kinds.count(5)
assert j["state"] == "done", j["state"]
assert kinds.count(3) == 1 and kinds[-1] == 3, "one trailer, last"
assert keepalives >= 2, f"{keepalives} keepalives"
PY
}
check "the 12 s job got keepalives and one trailer" long_ok
idle() { ctl status | grep -q '"inflight": 0'; }
check "no job left in flight, the reset one included" waitfor 10 idle

# Models the hub wants: what is loaded and not wanted is unloaded first, then
# the wanted one loads. The echo engine never lists the new model as loaded,
# so every later acknowledgement finds the goal unmet and works on it again
# once the previous task has finished; a new goal replaces the old one.
curl -s -X POST "$HUB_HTTP/admin/nodes/$node/script" -d '{"desired":[{"id":"x/first"}]}' > /dev/null
loads() { grep -c "model loaded on hub request.*\"x/$1\"" "$d/agent.log"; }
retried() { [ "$(loads first)" -ge 2 ]; }
check "an unmet goal is worked on again after the task ended" waitfor 10 retried
curl -s -X POST "$HUB_HTTP/admin/nodes/$node/script" -d '{"desired":[{"id":"x/second"}]}' > /dev/null
switched() { [ "$(loads second)" -ge 1 ]; }
check "a new goal is worked on" waitfor 10 switched
curl -s -X POST "$HUB_HTTP/admin/nodes/$node/script" -d '{"desired":null}' > /dev/null
sleep 0.5  # nothing new starts; the last task ends
order_ok() {
  python3 - "$d/agent.log" <<'PY'
import json, sys
steps = [(r["msg"], r.get("model")) for r in map(json.loads, open(sys.argv[1]))
         if r["msg"] in ("model loaded on hub request", "model unloaded on hub request")]
pairs = [steps[i:i + 2] for i in range(0, len(steps), 2)]
assert all(p[0] == ("model unloaded on hub request", "echo/echo-1") and p[1][0] == "model loaded on hub request"
           for p in pairs), steps
loaded = [p[1][1] for p in pairs]
first_second = loaded.index("x/second")
assert set(loaded[:first_second]) == {"x/first"} and set(loaded[first_second:]) == {"x/second"}, loaded
PY
}
check "each task unloads before it loads, the new goal after the old" order_ok

# An update directive from the hub shows as update_target.
curl -s -X POST "$HUB_HTTP/admin/nodes/$node/script" -d '{"update":{"target_version":"9.9.9"}}' > /dev/null
target() { ctl status | grep -q '"update_target": "9.9.9"'; }
check "update_target after a directive" waitfor 10 target

# models and account relay the hub's answers.
curl -s -X PUT "$HUB_HTTP/admin/nodes/$node/account" \
  -d "{\"node_id\":\"$node\",\"currency\":\"EUR\",\"earned_today_micros\":12,\"earned_total_micros\":345}" > /dev/null
curl -s -X PUT "$HUB_HTTP/admin/nodes/$node/catalog" \
  -d '{"data":[{"local_id":"echo/echo-1","canonical_id":"c/echo","display_name":"Echo","valid":true,"loaded":true}],"offered":[{"canonical_id":"c/big","display_name":"Big","min_vram_mb":8000,"size_mb":4000}]}' > /dev/null
acct=$(ctl account)
want_acct=$(printf '{\n  "node_id": "%s",\n  "currency": "EUR",\n  "earned_today_micros": 12,\n  "earned_total_micros": 345\n}' "$node")
check "ctl account relays the hub" test "$acct" = "$want_acct"
models=$(ctl models)
check "ctl models relays the hub" contains "$models" '"canonical_id": "c/echo"'
check "ctl models keeps offered" contains "$models" '"min_vram_mb": 8000'
# The hub's answer is reused while under 30 s old: a changed account shows
# only once that has passed.
curl -s -X PUT "$HUB_HTTP/admin/nodes/$node/account" \
  -d "{\"node_id\":\"$node\",\"currency\":\"EUR\",\"earned_today_micros\":13,\"earned_total_micros\":346}" > /dev/null
check "ctl account within 30 s is the hub's last answer" test "$(ctl account)" = "$want_acct"

# A second run on the same data directory refuses to start and names the
# directory and the agent that runs there; the first one is left alone.
answers() { ctl status > /dev/null; }
out=$(CALVEX_DATA_DIR=$d timeout 20 "$agent" run 2>&1); rc=$?
check "second run exits 1" test $rc -eq 1
check "second run names the directory and the running agent" \
  test "$out" = "error: another agent is already running on data directory $d (pid $run_pid)"
check "first agent still answers" answers
check "first agent still connected" connected
check "first agent's socket is still there" test -S "$d/control.sock"

# An unreachable hub: the hub's last answers are relayed until they are
# 30 s old, then the answers are the empty ones.
kill -TERM "$main_hub"; wait "$main_hub"
models_empty() { test "$(ctl models)" = "$(printf '{\n  "data": [],\n  "offered": []\n}')"; }
account_empty() { contains "$(ctl account)" '"earned_total_micros": 0'; }
check "models with the hub gone are empty within 30 s" waitfor 32 models_empty
check "account with the hub gone is empty within 30 s" waitfor 32 account_empty

kill -TERM "$run_pid"; wait "$run_pid"; rc=$?
check "run exits 0 on SIGTERM" test $rc -eq 0
check "agent stopped is logged" grep -q '"msg":"agent stopped"' "$d/agent.log"
check "socket removed" test ! -e "$d/control.sock"
leaks=$(cat "$d/agent.log" "$tmp"/*.err 2>/dev/null | grep -c -F "$cred")
check "credential never logged" test "$leaks" = 0

# The kernel drops the lock of a killed agent; SIGHUP (a closed terminal)
# stops a run exactly as SIGTERM does.
CALVEX_DATA_DIR=$d "$agent" run 2>>"$tmp/run3.err" &
p3=$!
pids+=("$p3")
check "run starts again after a clean stop" waitfor 20 answers
kill -KILL "$p3"; wait "$p3" 2>/dev/null
CALVEX_DATA_DIR=$d "$agent" run 2>>"$tmp/run3.err" &
p4=$!
pids+=("$p4")
check "run starts after the previous one was killed" waitfor 20 answers
stopped=$(grep -c '"msg":"agent stopped"' "$d/agent.log")
kill -HUP "$p4"; wait "$p4"; rc=$?
check "run exits 0 on SIGHUP" test $rc -eq 0
check "agent stopped is logged on SIGHUP" test "$(grep -c '"msg":"agent stopped"' "$d/agent.log")" -gt "$stopped"
check "socket removed on SIGHUP" test ! -e "$d/control.sock"

# ---- browser login -----------------------------------------------------------
login() {  # login <data dir>; sets out, err, rc
  out=$(CALVEX_DATA_DIR=$1 "$agent" login 2>"$tmp/login.err"); rc=$?
  err=$(cat "$tmp/login.err")
}
start_hub -device-interval 1 -device-auto approve
export CALVEX_HUB_URL=$HUB_WS
login "$tmp/l1"
check "approved login exits 0" test $rc -eq 0
check "approved login prints enrolled as" contains "$out" "enrolled as "
check "login shows the address" contains "$out" "To add this machine, open this URL and approve it:"
check "login opened the browser" grep -q "$HUB_HTTP/device?user_code=" "$tmp/opened"
check "login credential stored" test -s "$tmp/l1/creds/node_credential.secret"
check "login credential not printed" test "$(grep -c -F "$(cat "$tmp/l1/creds/node_credential.secret")" <<<"$out$err")" = 0

start_hub -device-interval 1 -device-auto deny
export CALVEX_HUB_URL=$HUB_WS
login "$tmp/l2"
check "denied login" contains "$err" "error: browser login was denied or expired"
check "denied login exits 1" test $rc -eq 1

start_hub -device-interval 1 -device-expiry 1 -device-expired-status pending
export CALVEX_HUB_URL=$HUB_WS
login "$tmp/l3"
check "expired login" contains "$err" 'error: browser login timed out — run `login` again'

CALVEX_DATA_DIR=$tmp/l4 "$agent" login > "$tmp/l4.out" 2> "$tmp/l4.err" &
lp=$!
pids+=("$lp")
waiting() { grep -q "Waiting for approval" "$tmp/l4.out"; }
check "login waits for approval" waitfor 10 waiting
kill -INT "$lp"; wait "$lp"; rc=$?
check "SIGINT ends the login with status 1" test $rc -eq 1
check "SIGINT gives the cancellation" grep -q "error: context canceled" "$tmp/l4.err"

if [ $failures -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all passed"
