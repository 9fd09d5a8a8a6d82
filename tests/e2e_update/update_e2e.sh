#!/usr/bin/env bash
# End to end: self-update of the real agent against the development hub.
# Each case has its own installation: the agent copied as "calvex" with the
# launcher beside it as "calvex-launcher", and a data directory.
#   update_e2e.sh <agent> <agent-next> <launcher> <devhub> <release-tool> <version> <next-version>
set -uo pipefail
agent=$1
agent_next=$2
launcher=$3
devhub=$4
release=$5
cur=$6
next=$7
source "$(dirname "$0")/../e2e_lib/harness.sh"
absent() { [ ! -e "$1" ]; }
# A stand-in release: answers "version" with $1, then does $2 for anything else.
script_release() {  # script_release <path> <version> <body>
  printf '#!/bin/sh\nif [ "$1" = version ]; then echo %s; exit 0; fi\n%s\n' "$2" "$3" > "$1"
  chmod 755 "$1"
}

os=linux
arch=amd64
"$release" keygen -private "$tmp/release.key" -public "$tmp/release.pub" > /dev/null || exit 1
"$release" keygen -private "$tmp/other.key" -public "$tmp/other.pub" > /dev/null || exit 1
rel=$tmp/rel
dl=$tmp/dl
mkdir -p "$rel" "$dl"

ready=$tmp/ready
"$devhub" -addr 127.0.0.1:0 -ready-file "$ready" -quiet -heartbeat-ms 300 \
  -release-dir "$rel" -release-key "$tmp/release.key" -dl "$dl" &
pids+=($!)
waitfor 20 test -s "$ready" || { fail "devhub did not start"; exit 1; }
HUB_HTTP=$(jsonget '["http"]' < "$ready")
HUB_WS=$(jsonget '["ws"]' < "$ready")

export CALVEX_HUB_URL=$HUB_WS
export CALVEX_ENGINE=echo
export CALVEX_UPDATE_PUBKEY
CALVEX_UPDATE_PUBKEY=$(cat "$tmp/release.pub")
export CALVEX_UPDATE_URL=$HUB_HTTP/dl/update-$os-$arch.json
unset CALVEX_DATA_DIR CALVEX_RESERVE CALVEX_MANAGED CALVEX_ENROLLMENT_TOKEN CALVEX_UPDATE_INTERVAL
manifest() {  # manifest <key> <file> <version> <url> <out>: a hand-made manifest served by the hub
  "$release" sign-manifest -key "$1" -file "$2" -version "$3" -os $os -arch $arch -url "$4" -out "$5"
}
registrations() { curl -s "$HUB_HTTP/admin/nodes/$1/registrations"; }
registered_as() {  # registered_as <node> <version>: a REGISTER of that agent version was seen
  registrations "$1" | python3 -c '
import json, sys
evs = json.load(sys.stdin)["events"]
sys.exit(0 if any(e["detail"].get("agent_version") == sys.argv[1] for e in evs) else 1)' "$2"
}

# install <name>: a fresh installation, enrolled; sets I, T, D, NODE.
install() {
  I=$tmp/$1
  T=$I/calvex
  D=$I/data
  mkdir -p "$I"
  cp "$agent" "$T"
  cp "$launcher" "$I/calvex-launcher"
  curl -s -X POST "$HUB_HTTP/admin/tokens" -d "{\"token\":\"tok-$1\"}" > /dev/null
  local out
  out=$(CALVEX_DATA_DIR=$D "$T" enroll "tok-$1" 2> "$I/enroll.err") || fail "$1: enroll: $(cat "$I/enroll.err")"
  NODE=${out#enrolled as }
}
# untouched <name>: the executable is the original byte for byte and the
# update left nothing behind.
untouched() {
  cmp -s "$T" "$agent" && absent "$T.new" && absent "$T.bak" && absent "$D/update-pending.json"
}

# ---- failed self-checks and bad manifests change nothing (`agent update`) ----
install refuse
printf '#!/bin/sh\necho %s\nexit 1\n' "$next" > "$dl/exits"
chmod 755 "$dl/exits"
printf '#!/bin/sh\nexec sleep 300\n' > "$dl/hangs"
cp "$agent" "$dl/same"
cp "$agent_next" "$dl/next"
cases=(
  "reports its own version|release.key|$dl/same|same|update rolled back after failed self-check: self-check: binary reported \"$cur\", expected \"$next\""
  "exits non-zero|release.key|$dl/exits|exits|update rolled back after failed self-check: self-check exec: exit status 1"
  "hangs|release.key|$dl/hangs|hangs|update rolled back after failed self-check: self-check exec: no answer within 30s"
  "signed by another key|other.key|$dl/next|next|update: manifest signature invalid"
  "digest of another binary|release.key|$dl/next|same|update: sha256 mismatch"
)
for c in "${cases[@]}"; do
  IFS='|' read -r what key file served want <<< "$c"
  manifest "$tmp/$key" "$file" "$next" "$HUB_HTTP/dl/$served" "$dl/update-$os-$arch.json"
  out=$(CALVEX_DATA_DIR=$D "$T" update 2>&1); rc=$?
  check "$what: refused" test $rc -eq 1
  check "$what: says why" contains "$out" "error: $want"
  check "$what: nothing changed" untouched
done
rm -f "$dl/update-$os-$arch.json"

# ---- a newer release: installed, restarted onto, committed after 60 s -------
install up
cp "$agent_next" "$rel/agent-$next-$os-$arch"
CALVEX_DATA_DIR=$D CALVEX_UPDATE_INTERVAL=1s "$I/calvex-launcher" run > "$I/launcher.out" 2> "$I/launcher.err" &
launcher_pid=$!
pids+=($launcher_pid)
check "update: the new version registers" waitfor 60 registered_as "$NODE" "$next"
check "update: the executable is the new release" cmp -s "$T" "$agent_next"
check "update: the old binary is the last-known-good one" cmp -s "$T.lkg" "$agent"
check "update: on probation" contains "$(cat "$D/update-pending.json" 2>/dev/null)" "\"version\":\"$next\",\"previous_version\":\"$cur\""
check "update: nothing left beside it" test ! -e "$T.new" -a ! -e "$T.bak"
check "update: committed after a minute connected" waitfor 90 absent "$D/update-pending.json"
check "update: the new binary is now the last-known-good one" cmp -s "$T.lkg" "$agent_next"
check "update: agent logged the commit" contains "$(cat "$D/agent.log")" '"msg":"self-update committed after probation"'
kill -TERM $launcher_pid
waitfor 30 bash -c "! kill -0 $launcher_pid" || fail "update: launcher did not stop"
wait $launcher_pid; rc=$?
check "update: launcher stops with the agent (status 0)" test $rc -eq 0
rm -f "$rel/agent-$next-$os-$arch"

# ---- a release that never connects: the launcher rolls it back ---------------
install back
bad=0.99.0
script_release "$rel/agent-$bad-$os-$arch" "$bad" "exec sleep 600"
CALVEX_DATA_DIR=$D CALVEX_UPDATE_INTERVAL=1s CALVEX_LAUNCHER_PROBATION=8s \
  "$I/calvex-launcher" run > "$I/launcher.out" 2> "$I/launcher.err" &
launcher_pid=$!
pids+=($launcher_pid)
check "rollback: the bad release is installed" waitfor 60 grep -q "\"version\":\"$bad\"" "$D/update-pending.json"
rm -f "$rel/agent-$bad-$os-$arch"  # the restored agent must not install it again
check "rollback: the previous version registers again" waitfor 60 bash -c \
  "curl -s '$HUB_HTTP/admin/nodes/$NODE/registrations' | grep -q '\"last_rollback\"'"
check "rollback: the executable is the old binary again" cmp -s "$T" "$agent"
check "rollback: the marker is gone" absent "$D/update-pending.json"
check "rollback: the report was taken" absent "$D/rollback-report.json"
check "rollback: agent logged it" contains "$(cat "$D/agent.log")" '"msg":"launcher rolled back a bad update","from":"'$bad'","to":"'$cur'"'
# A new connection registers again, without the report.
count_registrations() { registrations "$NODE" | jsonget '["events"].__len__()'; }
more_registrations() { test "$(count_registrations)" -gt "$1"; }
before=$(count_registrations)
curl -s -X POST "$HUB_HTTP/admin/nodes/$NODE/close" -d '{"mode":"abrupt"}' > /dev/null
waitfor 30 more_registrations "$before" || fail "rollback: no new registration after the connection was closed"
reports=$(registrations "$NODE" | python3 -c '
import json, sys
evs = json.load(sys.stdin)["events"]
r = [e["detail"]["last_rollback"] for e in evs if e["detail"].get("last_rollback")]
print(len(r), r[0]["from"] if r else "", r[0]["to"] if r else "", r[0].get("reason", "") if r else "")')
check "rollback: reported in exactly one REGISTER" test "$(cut -d' ' -f1 <<< "$reports")" = 1
check "rollback: report names the versions" test "$(cut -d' ' -f2,3 <<< "$reports")" = "$bad $cur"
check "rollback: report says why" contains "$reports" "update $bad not committed within 8s"
kill -TERM $launcher_pid
wait $launcher_pid

# ---- hub directives ----------------------------------------------------------
install directed
old=0.1.0
script_release "$rel/agent-$old-$os-$arch" "$old" "exit 0"
CALVEX_DATA_DIR=$D "$T" run > "$I/agent.out" 2>&1 &
agent_pid=$!
pids+=($agent_pid)
check "directives: agent registers" waitfor 30 registered_as "$NODE" "$cur"
directive() { curl -s -X POST "$HUB_HTTP/admin/nodes/$NODE/update" -d "$1" > /dev/null; }
heartbeats() { curl -s "$HUB_HTTP/admin/nodes/$NODE/heartbeats" | jsonget '["events"].__len__()'; }

# Without leave to go back, an older target is only the ordinary check.
directive "{\"target_version\":\"$old\"}"
more_heartbeats() { test "$(heartbeats)" -gt "$1"; }
waitfor 20 more_heartbeats $(($(heartbeats) + 5)) || fail "directives: heartbeats stopped"
check "directives: an older target without allow_downgrade installs nothing" untouched
check "directives: agent still runs" kill -0 $agent_pid

# A versioned manifest that names another version than the target.
script_release "$dl/mislabelled" "$old" "exit 0"
manifest "$tmp/release.key" "$dl/mislabelled" "$old" "$HUB_HTTP/dl/mislabelled" "$dl/update-$os-$arch-0.2.0.json"
directive '{"target_version":"0.2.0","allow_downgrade":true}'
check "directives: a mislabelled manifest is refused" waitfor 20 grep -q '"msg":"directed-update apply failed"' "$D/agent.log"
check "directives: refused with the reason" contains "$(cat "$D/agent.log")" "is not the requested \\\"0.2.0\\\""
check "directives: nothing changed" untouched

# With leave to go back, the older release is installed and the agent stops.
directive "{\"target_version\":\"v$old\",\"allow_downgrade\":true}"
check "directives: the agent stops after a directed install" waitfor 30 bash -c "! kill -0 $agent_pid"
wait $agent_pid; rc=$?
check "directives: it stops with status 0" test $rc -eq 0
check "directives: the older release is installed" cmp -s "$T" "$rel/agent-$old-$os-$arch"
check "directives: on probation" contains "$(cat "$D/update-pending.json" 2>/dev/null)" "\"version\":\"$old\",\"previous_version\":\"$cur\""

if [ $failures -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all update end-to-end checks passed"
