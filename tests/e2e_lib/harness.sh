# Shared by the shell end-to-end scripts (sourced): a scratch directory $tmp,
# children in $pids stopped and the scratch removed at exit, a failure count
# $failures, and small checks.
tmp=$(mktemp -d)
pids=()
failures=0

cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}
contains() { [[ "$1" == *"$2"* ]]; }
jsonget() { python3 -c 'import json,sys; d=json.load(sys.stdin); print(eval("d"+sys.argv[1]))' "$1"; }
waitfor() {  # waitfor <seconds> <command...>
  local until=$((SECONDS + $1)); shift
  while ! "$@" 2>/dev/null; do
    [ $SECONDS -ge $until ] && return 1
    sleep 0.05
  done
}
