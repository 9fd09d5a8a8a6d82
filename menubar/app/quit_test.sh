#!/usr/bin/env bash
# quit_test.sh <CalvexMenuBar> <fake agent>: starts the tray app (offscreen)
# with the fake agent beside it on PATH, waits until a poll's `ctl poll`
# child is hanging (on its models part), ends the app with SIGTERM, and
# checks that it quit with status 0, killed every agent child, joined every
# thread and, in a sanitized build, reported no error or leak.
set -euo pipefail
app=$1
fake=$2
tmp=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; echo "--- app output:" >&2; cat "$tmp/app.log" >&2 || true; exit 1; }

mkdir -p "$tmp/bin" "$tmp/home/.config/calvex/fake-agent"
ln -s "$fake" "$tmp/bin/agent"
dir=$tmp/home/.config/calvex/fake-agent
echo running >"$dir/state"
touch "$dir/hold-ctl-models"

HOME=$tmp/home XDG_CONFIG_HOME= PATH="$tmp/bin:$PATH" QT_QPA_PLATFORM=offscreen \
  CALVEX_HUB_URL=wss://hub.example.test "$app" >"$tmp/app.log" 2>&1 &
pid=$!

for _ in $(seq 600); do
  grep -q '\[ctl\] \[poll\]' "$dir/calls.log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || fail "the app ended on its own"
  sleep 0.05
done
grep -q '\[ctl\] \[poll\]' "$dir/calls.log" || fail "no poll reached ctl poll"
threads=$(ls "/proc/$pid/task" | wc -l)
[ "$threads" -gt 1 ] || fail "expected the poll thread to run, saw $threads thread(s)"

kill -TERM "$pid"
for _ in $(seq 400); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$pid" 2>/dev/null && fail "the app did not quit within 20 s of SIGTERM"
set +e
wait "$pid"
rc=$?
set -e
pid=
[ "$rc" -eq 0 ] || fail "exit status $rc"

grep -q 'Calvex: quit (threads 1, agent children left 0)' "$tmp/app.log" || fail "threads or children left"
if grep -qE 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$tmp/app.log"; then fail "sanitizer report"; fi
while read -r child _; do
  if kill -0 "$child" 2>/dev/null; then fail "agent child $child still running"; fi
done <"$dir/calls.log"
echo "ok: quit cleanly with $(wc -l <"$dir/calls.log") agent calls made"
