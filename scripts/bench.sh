#!/usr/bin/env bash
# Moves one file over loopback with each contender, interleaved (raw ostrell curl, raw
# ostrell curl, ...), and prints MB/s (median and spread), ratios and the client's peak RSS.
#
#   scripts/bench.sh [SIZE_MIB]      default 1024; RUNS=5 by default
#
# Contenders:
#   raw      bench/rawcopy: the file read in 128 KiB pieces and written to a socket whose
#            reader discards it; the same limit serves both directions
#   ostrell  ostrell-cli against ostrell-server
#   curl     curl against nginx (PUT through dav_methods for the upload, GET for the download)
set -euo pipefail
cd "$(dirname "$0")/.."

size_mib=${1:-1024}
runs=${RUNS:-5}

scripts/install-deps.sh --bench >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target ostrell-cli ostrell-server rawcopy >/dev/null
bin=build/default

work=$(mktemp -d /tmp/ostrell-bench.XXXXXX)
chmod 755 "$work" # nginx's workers run as another user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -f "$work/nginx/nginx.pid" ]; then kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The file, and the servers' copies of it (hard links: no second gigabyte).
mkdir -p "$work/root" "$work/nginx/www" "$work/nginx/tmp" "$work/dl"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/file.bin"
ln "$work/file.bin" "$work/root/file.bin"
ln "$work/file.bin" "$work/nginx/www/file.bin"
chmod -R a+rwX "$work/nginx"
bytes=$(stat -c %s "$work/file.bin")

# Waits for a server's "listening on HOST:PORT" line and prints the port.
port_of() {
  local log=$1
  for _ in $(seq 100); do
    if grep -q 'listening on' "$log" 2>/dev/null; then
      sed -n 's/.*listening on .*:\([0-9]*\).*/\1/p' "$log" | head -n 1
      return
    fi
    sleep 0.1
  done
  echo "no server came up; see $log" >&2
  exit 1
}

# raw sink
"$bin/bench/rawcopy" sink 127.0.0.1 0 >"$work/sink.log" &
pids+=($!)
raw_port=$(port_of "$work/sink.log")

# ostrell-server with a bench account
printf 'bench-password\n' >"$work/password"
chmod 600 "$work/password"
"$bin/src/ostrell-server" --add-user bench --users "$work/users" <"$work/password" >/dev/null
"$bin/src/ostrell-server" --root "$work/root" --users "$work/users" --listen 127.0.0.1:0 \
  >"$work/server.log" 2>/dev/null &
pids+=($!)
ostrell_port=$(port_of "$work/server.log")

# nginx on a free port
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
  echo 18999)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_max_body_size 0;
  client_body_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/www;
    dav_methods PUT;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf"
for _ in $(seq 50); do [ -s "$work/nginx/nginx.pid" ] && break; sleep 0.1; done

cli=("$bin/src/ostrell-cli" --port "$ostrell_port" --user bench --password-file "$work/password"
  --attempts 1)

# One timed run: prints "seconds peak_rss_kib". The contender's client runs under GNU time.
# The wall time comes from the shell's clock in nanoseconds (GNU time's is in hundredths).
timed() {
  local start end
  start=$(date +%s%N)
  /usr/bin/time -o "$work/time.out" -f '%M' "$@" >/dev/null 2>"$work/client.err" ||
    { echo "failed: $*" >&2; cat "$work/client.err" >&2; }
  end=$(date +%s%N)
  echo "$(awk -v ns="$((end - start))" 'BEGIN { printf "%.4f", ns / 1e9 }') $(tail -n 1 "$work/time.out")"
}

run_one() { # direction contender
  local direction=$1 contender=$2
  rm -f "$work/root/up.bin" "$work/nginx/www/up.bin" "$work/dl/"*
  sync
  case "$direction/$contender" in
  */raw) timed "$bin/bench/rawcopy" send "$work/file.bin" 127.0.0.1 "$raw_port" ;;
  upload/ostrell) timed "${cli[@]}" upload "$work/file.bin" up.bin ;;
  download/ostrell) timed "${cli[@]}" download file.bin "$work/dl/file.bin" ;;
  upload/curl) timed curl -fsS -T "$work/file.bin" "http://127.0.0.1:$nginx_port/up.bin" ;;
  download/curl) timed curl -fsS -o "$work/dl/file.bin" "http://127.0.0.1:$nginx_port/file.bin" ;;
  esac
}

declare -A secs rss
for direction in upload download; do
  for contender in raw ostrell curl; do
    secs[$direction/$contender]=""
    rss[$direction/$contender]=""
  done
done

for ((i = 1; i <= runs; i++)); do
  for direction in upload download; do
    for contender in raw ostrell curl; do
      read -r s m < <(run_one "$direction" "$contender")
      secs[$direction/$contender]+="$s "
      rss[$direction/$contender]+="$m "
    done
  done
  echo "round $i of $runs done" >&2
done

# Median, min and max of MB/s for a list of seconds.
stats() {
  for s in $1; do awk -v b="$bytes" -v s="$s" 'BEGIN { printf "%.1f\n", (s > 0 ? b / s / 1e6 : 0) }'; done |
    sort -n | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
      printf "%.1f %.1f %.1f\n", m, v[1], v[NR] }'
}
max_of() { for v in $1; do echo "$v"; done | sort -n | tail -n 1; }

printf '\nFile: %s MiB, %s runs each, interleaved; MB/s = 10^6 bytes per second (median, min-max)\n\n' "$size_mib" "$runs"
printf '%-9s %-8s %10s %21s %12s %12s %14s\n' direction tool 'MB/s' 'spread' 'vs curl' 'vs raw' 'peak RSS MiB'
for direction in upload download; do
  read -r raw_med _ _ < <(stats "${secs[$direction/raw]}")
  read -r curl_med _ _ < <(stats "${secs[$direction/curl]}")
  for contender in raw ostrell curl; do
    read -r med lo hi < <(stats "${secs[$direction/$contender]}")
    peak=$(max_of "${rss[$direction/$contender]}")
    awk -v d="$direction" -v t="$contender" -v m="$med" -v lo="$lo" -v hi="$hi" -v c="$curl_med" \
      -v r="$raw_med" -v p="$peak" 'BEGIN {
        printf "%-9s %-8s %10.1f %10.1f - %-8.1f %12.2f %12.2f %14.1f\n", d, t, m, lo, hi,
          (c > 0 ? m / c : 0), (r > 0 ? m / r : 0), p / 1024 }'
  done
done
