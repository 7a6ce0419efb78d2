#!/usr/bin/env bash
# Measures how ostrell-server holds up under the attacks of its hardening round, over
# loopback addresses (127.0.0.0/8) only, and prints the figures of each run:
#   - places: ostrell-cli logging in and listing the root 30 times (served: within 5 s)
#     against 40 stalling connections from one address, against 48 password guessers from
#     124 addresses, and beside one account's 64 idle sessions;
#   - deadlines: how long after the last byte moved a stalled download (default and small
#     receive buffer) and an upload kept busy with empty Data packets end, for an idle
#     time-out of --idle-ms;
#   - the log: its bytes for 300 connections that do not log in, against the bytes they sent;
#   - start-up: how soon the server listens with --files files under its root, and how soon
#     its background sweep has removed the old partials among them.
# The first three are the Attack tests of e2e_tests (tests/e2e/AttackTest.cpp), which print
# them; they hold their own bounds when ctest runs them.
#
#   scripts/measure-attacks.sh [--runs N] [--idle-ms MS] [--files N] [--preset NAME]
#   defaults: 2 runs, 5000 ms, 100000 files, the default preset
set -euo pipefail
cd "$(dirname "$0")/.."

runs=2
idle=5000
files=100000
preset=default
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --idle-ms) idle=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --preset) preset=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--idle-ms MS] [--files N] [--preset NAME]" >&2; exit 2 ;;
  esac
done

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j 2 --target e2e_tests ostrell-server ostrell-cli >/dev/null
build=build/$preset
server=$build/src/ostrell-server

scratch=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# A root of $files files in directories of 1,000, a tenth of them partials of uploads last
# written ten days ago.
root=$scratch/root
mkdir -p "$root"
for ((d = 0; d < (files + 999) / 1000; d++)); do
  mkdir -p "$root/d$d"
  (cd "$root/d$d" && seq -f "f%g" 0 899 | xargs touch &&
    seq -f ".ostrell-partial-%g" 0 99 | xargs touch -d '10 days ago')
done
printf 'x\n' | "$server" --add-user measure --users "$scratch/users" 2>/dev/null

now() { date +%s.%N; }
# Waits until FILE holds a line matching PATTERN, at most 120 s.
wait_for() {
  for ((i = 0; i < 24000; i++)); do
    if grep -q "$2" "$1"; then
      return 0
    fi
    sleep 0.005
  done
  echo "measure-attacks: no \"$2\" in $1 within 120 s" >&2
  exit 1
}

for ((run = 1; run <= runs; run++)); do
  echo "=== run $run of $runs ==="
  OSTRELL_MEASURE_IDLE_MS=$idle "$build/tests/e2e_tests" --gtest_filter='Attack.*' |
    sed -n 's/^figure: /  /p'

  # The partials went in the previous run: they come back, as old as before.
  for ((d = 0; d < (files + 999) / 1000; d++)); do
    (cd "$root/d$d" && seq -f ".ostrell-partial-%g" 0 99 | xargs touch -d '10 days ago')
  done
  sync
  : >"$scratch/out"
  start=$(now)
  "$server" --root "$root" --users "$scratch/users" --listen 127.0.0.1:0 \
    >"$scratch/out" 2>"$scratch/err" &
  pid=$!
  wait_for "$scratch/out" '^listening on ' 
  listening=$(now)
  wait_for "$scratch/err" 'partial sweep: ' 
  swept=$(now)
  kill "$pid"
  wait "$pid" || true
  pid=
  elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
  echo "  start-up with $files files under the root: listening after" \
    "$(elapsed "$start" "$listening") s, the sweep done after $(elapsed "$start" "$swept") s:" \
    "$(sed -n 's/.*partial sweep: //p' "$scratch/err")"
done
