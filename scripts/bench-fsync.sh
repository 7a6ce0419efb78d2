#!/usr/bin/env bash
# What --fsync costs ostrell-server: uploads one file (1 GiB by default) with ostrell-cli over
# loopback, alternately to a server without and one with --fsync, several rounds, and prints
# each round, the median MB/s of each and their ratio, with the load before and after (the
# figure means little on a busy machine). Every round starts after a sync, so a round without
# --fsync is not charged for writing back the round before it.
#
#   scripts/bench-fsync.sh [SIZE_MIB]     default 1024; RUNS=5; WORK=a directory on the disk
#                                         to measure (default /tmp; tmpfs makes fsync free)
set -euo pipefail
cd "$(dirname "$0")/.."

size_mib=${1:-1024}
runs=${RUNS:-5}

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target ostrell-cli ostrell-server >/dev/null
bin=build/default/src

work=$(mktemp -d "${WORK:-/tmp}/ostrell-fsync.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/plain" "$work/fsync"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/file.bin"
bytes=$(stat -c %s "$work/file.bin")
printf 'bench-password\n' >"$work/password"
chmod 600 "$work/password"
"$bin/ostrell-server" --add-user bench --users "$work/users" <"$work/password" 2>/dev/null

# Starts a server on its own root ($1) with the options that follow; prints its port.
start_server() {
  "$bin/ostrell-server" --root "$work/$1" --users "$work/users" --listen 127.0.0.1:0 "${@:2}" \
    >"$work/$1.out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q 'listening on' "$work/$1.out" 2>/dev/null && break
    sleep 0.1
  done
  sed -n 's/.*listening on .*:\([0-9]*\).*/\1/p' "$work/$1.out"
}
plain_port=$(start_server plain)
fsync_port=$(start_server fsync --fsync)

# One timed upload to the server on port $1 with root $2; prints seconds.
upload() {
  rm -f "$work/$2/file.bin"
  sync
  local start end
  start=$(date +%s%N)
  "$bin/ostrell-cli" --port "$1" --user bench --password-file "$work/password" --attempts 1 \
    upload "$work/file.bin" file.bin >/dev/null 2>"$work/client.err" ||
    { echo "upload failed:" >&2; cat "$work/client.err" >&2; exit 1; }
  end=$(date +%s%N)
  cmp -s "$work/file.bin" "$work/$2/file.bin" || { echo "upload to $2 differs" >&2; exit 1; }
  awk -v ns="$((end - start))" 'BEGIN { printf "%.3f", ns / 1e9 }'
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
plain="" durable=""
for ((i = 1; i <= runs; i++)); do
  p=$(upload "$plain_port" plain)
  f=$(upload "$fsync_port" fsync)
  plain+="$p "
  durable+="$f "
  printf 'round %d of %d: without --fsync %s s, with --fsync %s s\n' "$i" "$runs" "$p" "$f"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# Median MB/s of a list of seconds.
median_mbs() {
  for s in $1; do awk -v b="$bytes" -v s="$s" 'BEGIN { printf "%.1f\n", b / s / 1e6 }'; done |
    sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
p_med=$(median_mbs "$plain")
f_med=$(median_mbs "$durable")
printf '\n%s MiB upload, %d rounds each, interleaved, on %s (%s cores)\n' "$size_mib" "$runs" \
  "$(df --output=source "$work" | tail -n 1)" "$(nproc)"
printf 'load average before: %s, after: %s\n' "$load_before" "$load_after"
printf 'without --fsync: %s MB/s median\nwith --fsync:    %s MB/s median (%s of the rate without)\n' \
  "$p_med" "$f_med" "$(awk -v f="$f_med" -v p="$p_med" 'BEGIN { printf "%.2f", f / p }')"
