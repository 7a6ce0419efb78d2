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
#     its background sweep has removed the old partials among them;
#   - the cost of one login check for users file lines of scrypt N=8192 and N=16384 (r=8,
#     p=1), as the server's own log gives it ("password checked in N ms"), for --checks
#     accounts logging in one at a time and two at a time.
# The first three are the Attack tests of e2e_tests (tests/e2e/AttackTest.cpp), which print
# them; they hold their own bounds when ctest runs them.
#
#   scripts/measure-attacks.sh [--runs N] [--idle-ms MS] [--files N] [--checks N]
#                              [--preset NAME]
#   defaults: 2 runs, 5000 ms, 100000 files, 40 checks, the default preset
set -euo pipefail
cd "$(dirname "$0")/.."

runs=2
idle=5000
files=100000
checks=40
preset=default
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --idle-ms) idle=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --checks) checks=$2; shift 2 ;;
    --preset) preset=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--idle-ms MS] [--files N] [--checks N] [--preset NAME]" >&2
      exit 2 ;;
  esac
done

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j 2 --target e2e_tests ostrell-server ostrell-cli >/dev/null
build=build/$preset
server=$build/src/ostrell-server
cli=$build/src/ostrell-cli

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

# A users file of $checks accounts m1, m2, ... with the password "measure", each line scrypt
# with N=$1 (r=8, p=1) and a salt of its own, made with the openssl tool.
scrypt_users() {
  local digest salt hash i
  digest=$(printf measure | md5sum | cut -d' ' -f1)
  for ((i = 1; i <= checks; i++)); do
    salt=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
    hash=$(openssl kdf -keylen 32 -kdfopt "pass:$digest" -kdfopt "hexsalt:$salt" \
      -kdfopt "n:$1" -kdfopt r:8 -kdfopt p:1 SCRYPT | tr -d ':\n')
    printf 'm%d:$scrypt$N=%d,r=8,p=1$%s$%s\n' "$i" "$1" \
      "$(printf '%s' "$salt" | xxd -r -p | base64 | tr -d '=')" \
      "$(printf '%s' "$hash" | xxd -r -p | base64 | tr -d '=')"
  done
}

# Every account of scrypt_users logs in once with ostrell-cli, $2 at a time; the server's
# log says what each check cost. Prints the median, the lowest and the highest.
measure_checks() {
  local n=$1 parallel=$2 port
  scrypt_users "$n" >"$scratch/check-users"
  chmod 600 "$scratch/check-users"
  printf 'measure\n' >"$scratch/check-password"
  chmod 600 "$scratch/check-password"
  : >"$scratch/check-out"
  "$server" --root "$root" --users "$scratch/check-users" --listen 127.0.0.1:0 \
    >"$scratch/check-out" 2>"$scratch/check-err" &
  pid=$!
  wait_for "$scratch/check-out" '^listening on '
  port=$(sed -n 's/^listening on .*://p' "$scratch/check-out")
  seq 1 "$checks" | xargs -P "$parallel" -I{} "$cli" --port "$port" --user m{} \
    --password-file "$scratch/check-password" --attempts 1 ls "" >/dev/null
  kill "$pid"
  wait "$pid" || true
  pid=
  sed -n 's/.*password checked in \([0-9]*\) ms.*/\1/p' "$scratch/check-err" | sort -n |
    awk -v n="$n" -v p="$parallel" '{ v[NR] = $1 }
      END { printf "  N=%d, %d at a time: %d checks, median %d ms, lowest %d ms, highest %d ms\n",
            n, p, NR, v[int((NR + 1) / 2)], v[1], v[NR] }'
}

echo "=== the cost of one login check (nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)) ==="
for n in 8192 16384; do
  for parallel in 1 2; do
    measure_checks "$n" "$parallel"
  done
done
