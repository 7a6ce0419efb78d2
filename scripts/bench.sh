#!/usr/bin/env bash
# The benchmark: ostrell against its peers and against the plain copy limit, over loopback.
#
#   scripts/bench.sh [OPTIONS] [SIZE_MIB]      single file of SIZE_MIB MiB (default 1024)
#
#   --rounds N         interleaved rounds per pass (default 5, or $RUNS)
#   --passes N         full runs of every table (default 2); a ratio is quoted only when the
#                      passes agree on it within 15%
#   --prep MODE        memory state before each timed run (see below): recycle (default),
#                      touch, or drop (drop the page cache; needs root, hits the whole machine)
#   --prep-mib N       MiB that touch warms (default twice the file size, at least 1024)
#   --only LIST        sections to run, comma-separated: single,tree,latency,rss,tls (default
#                      single,tree,latency)
#   --rss[=MAX_MIB]    add the rss section: the client's peak RSS for files of 64 MiB,
#                      256 MiB, 1 GiB and 4 GiB (those up to MAX_MIB), to show it is flat
#   --tree-jobs N[,N]  ostrell-cli's -j for the tree case, a number or auto (default auto, the
#                      CLI's own default); with more than one,
#                      a row per value (ostrell-j4, ostrell-j16)
#   --rtt-ms N[,N]     the wide-area case instead of loopback: every contender through its
#                      own bench/delayproxy (see below) with a round trip of N ms, one
#                      after the other for each N; sections single (128 MiB unless SIZE_MIB
#                      is given), tree and list. With two or more values, the round trips
#                      per file between them are reported
#   --mbit M[,M]       the proxy's bandwidth cap in Mbit/s, one value or one per --rtt-ms
#                      (default 1000; 0: no cap)
#   --latency-count N  requests per way in the threaded-socket latency bench (default 1000)
#   --no-deps          do not run scripts/install-deps.sh --bench first
#
# OSTRELL_CLI=PATH runs another build of ostrell-cli against this build's server.
# OSTRELL_BASE_CLI=PATH adds that build as a contender of its own, ostrell-base, beside
# ostrell in the single and tree sections, interleaved with it in the same rounds (an A/B of
# two builds; the base runs with its own default -j when the tree's -j is auto).
#
# Sections (the contenders of a section run interleaved, in a new order each round):
#   single   one file each way. Contenders: limit (bench/rawcopy: plain read/write loops in
#            128 KiB pieces on both ends, reading a file into a socket whose reader writes a
#            file: the work ostrell-server and ostrell-cli do, with nothing on top), ostrell
#            (ostrell-cli against ostrell-server), curl against nginx (PUT through
#            dav_methods, GET), rsync against an rsync daemon, and wire (bench/rawcopy drop
#            and fetch: the file sent with sendfile and read and dropped at the other end,
#            no file written: what loopback TCP carries on this machine, the ceiling of
#            every row). MB/s per round, median, spread, ratios to curl, rsync, the limit and
#            the wire, and the client's peak RSS.
#   tree     1,000 files of 16 KiB in 10 directories each way, ostrell-cli -r against
#            rsync --recursive and an rsync daemon, in files/s. The ostrell row needs
#            ostrell-cli's -r and is skipped with a note when the tool has none.
#   list     (wide-area case only) a listing of a directory of 100 names: ostrell-cli ls
#            against rsync --list-only from the daemon, in listings/s.
#   tls      (loopback, not run unless named) one file each way over TLS, as the single
#            section moves it in the clear: ostrell (plain), ostrell-tls (ostrell-cli
#            --cacert against ostrell-server --listen-tls) and curl-https (curl against the
#            same nginx over HTTPS), with a certificate made for the run (openssl, RSA 2048,
#            TLS 1.3 on both). MB/s, ratios to curl-https and to plain ostrell, peak RSS.
#   latency  bench/threadlatency: what a request from the main thread costs through the
#            threaded socket against the same request made directly, median of 1,000; once
#            with the built-in main-thread dispatcher (ostrell-cli's) and once with the Qt one
#            (the window's).
#
# The wide-area case (--rtt-ms): this kernel has no netem, so bench/delayproxy stands in for
# the link: on 127.0.0.1, per direction, every chunk delayed by half the round trip, all its
# connections paced together to the cap, the bytes held per connection bounded by the
# bandwidth-delay product (at least 256 KiB; the proxy stops reading beyond it, as a full
# window would), and a connection's first bytes held back a round trip (the handshake).
# ostrell-server, the rsync daemon and nginx each get their own proxy with the same settings;
# the single-file rows are ostrell, curl and rsync (the link's own rate is the ceiling: M/8
# MB/s). Per row and round trip it prints the median seconds, files/s and the connections
# the proxy saw per run; with two round trips, t(rtt2) - t(rtt1) over (rtt2 - rtt1) per file
# (per listing for list): the round trips each file costs.
#
# Every timed run starts from the same memory state. On a virtual machine that hands freed
# memory back to its host, a run whose page-cache allocations meet memory the host took back
# pays a host fault per page and runs at a fraction of its speed (a 1 GiB write at about
# 400 MB/s instead of 1.5 GB/s); which contender pays used to depend on what ran before it
# and how long ago it freed its target. Freed memory can go back within seconds, so:
#   recycle  dirty pages written back, then the previous run's target (a file of the same
#            size) removed right before the run: every run starts with one target's worth of
#            memory freed a moment ago, and reuses it before the host can take it. Before a
#            section's first run the same amount is touched and freed.
#   touch    targets removed, dirty pages written back, then --prep-mib MiB of anonymous
#            memory touched and freed right before the run (bench/memwarm). While the host
#            was taking memory back, runs after such a free were slower than under recycle.
#   drop     targets removed, the page cache dropped and the sources read back in: every run
#            meets memory the host may have taken (slow for all, and for everyone else too).
# A run's CPU time (client and server) tells the causes of a slow run apart; see timed().
# A round in which two or more contenders are more than 25% off their medians was disturbed
# by the machine: it is shown in parentheses, left out of the medians and run again (at most
# as many extra rounds as rounds).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; }

size_mib=1024
rounds=${RUNS:-5}
passes=2
prep=recycle
prep_mib=""
sections=single,tree,latency
rss=0
rss_max=4096
tree_jobs=auto
latency_count=1000
rtts=""
mbits=1000
size_given=0
deps=1
wire_ran=0
readonly disturb_pct=25 agree_pct=15 cpu_pct=150 load_limit=0.5
readonly tree_dirs=10 tree_files_per_dir=100 tree_file_bytes=16384

while [ $# -gt 0 ]; do
  case $1 in
  --rounds) rounds=$2; shift 2 ;;
  --passes) passes=$2; shift 2 ;;
  --prep) prep=$2; shift 2 ;;
  --prep-mib) prep_mib=$2; shift 2 ;;
  --only) sections=$2; shift 2 ;;
  --rss) rss=1; shift ;;
  --rss=*) rss=1; rss_max=${1#--rss=}; shift ;;
  --tree-jobs) tree_jobs=$2; shift 2 ;;
  --rtt-ms) rtts=$2; shift 2 ;;
  --mbit) mbits=$2; shift 2 ;;
  --latency-count) latency_count=$2; shift 2 ;;
  --no-deps) deps=0; shift ;;
  -h | --help) usage; exit 0 ;;
  [0-9]*) size_mib=$1; size_given=1; shift ;;
  *) echo "bench: unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ "$rss" -eq 0 ] || sections+=,rss
wan=0
if [ -n "$rtts" ]; then
  wan=1
  # Loopback's own sections mean nothing through the proxy.
  [ "$sections" != single,tree,latency ] || sections=single,tree,list
  [ "$size_given" -eq 1 ] || size_mib=128
  for word in ${sections//,/ }; do
    case $word in single | tree | list) ;; *) echo "bench: no section $word with --rtt-ms" >&2; exit 2 ;; esac
  done
  IFS=, read -r -a rtt_list <<<"$rtts"
  IFS=, read -r -a mbit_list <<<"$mbits"
  if [ "${#mbit_list[@]}" -ne 1 ] && [ "${#mbit_list[@]}" -ne "${#rtt_list[@]}" ]; then
    echo "bench: --mbit takes one value or one per --rtt-ms value" >&2
    exit 2
  fi
  for n in "${rtt_list[@]}" "${mbit_list[@]}"; do
    [[ $n =~ ^(0|[1-9][0-9]*)$ ]] || { echo "bench: not a number: $n" >&2; exit 2; }
  done
fi
for word in ${sections//,/ }; do
  case $word in single | tree | latency | rss | tls) ;; list) [ "$wan" -eq 1 ] || { echo "bench: list needs --rtt-ms" >&2; exit 2; } ;;
  *) echo "bench: no section $word" >&2; exit 2 ;; esac
done
IFS=, read -r -a jobs_list <<<"$tree_jobs"
for n in "$size_mib" "$rounds" "$passes" "$latency_count" ${prep_mib:+"$prep_mib"} "$rss_max"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "bench: not a positive number: $n" >&2; exit 2; }
done
for n in "${jobs_list[@]}"; do
  [[ $n =~ ^([1-9][0-9]*|auto)$ ]] || { echo "bench: --tree-jobs takes auto or numbers: $n" >&2; exit 2; }
done
case $prep in recycle | touch | drop) ;; *) echo "bench: --prep is recycle, touch or drop" >&2; exit 2 ;; esac
if [ -z "$prep_mib" ]; then
  prep_mib=$((2 * size_mib < 1024 ? 1024 : 2 * size_mib))
fi
want() { [[ ,$sections, == *,$1,* ]]; }

# Load average before we add our own (the build, the servers).
start_load=$(cut -d' ' -f1 /proc/loadavg)
if awk -v l="$start_load" -v m="$load_limit" 'BEGIN { exit !(l > m) }'; then
  idle_note="NOT idle: load average $start_load at the start (above $load_limit); the figures are indicative only"
  echo "bench: warning: the machine is not idle (load average $start_load > $load_limit)" >&2
else
  idle_note="idle: load average $start_load at the start"
fi

if [ "$deps" -eq 1 ]; then
  scripts/install-deps.sh --bench >/dev/null
fi
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" \
  --target ostrell-cli ostrell-server rawcopy memwarm threadlatency threadlatency-qt delayproxy >/dev/null
bin=build/default
if [ "$prep" = drop ] && ! [ -w /proc/sys/vm/drop_caches ]; then
  echo "bench: --prep drop needs root (/proc/sys/vm/drop_caches)" >&2
  exit 2
fi

work=$(mktemp -d /tmp/ostrell-bench.XXXXXX)
chmod 755 "$work" # nginx's workers run as another user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -f "$work/nginx/nginx.pid" ]; then kill -QUIT "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true; fi
  # The servers may still write their logs while they go.
  wait 2>/dev/null || true
  for _ in $(seq 50); do [ -e "$work/nginx/nginx.pid" ] || break; sleep 0.1; done
  rm -rf "$work"
}
trap cleanup EXIT

# ---- Servers -------------------------------------------------------------------------------

# ostrell-server and the rsync daemon share one root; the raw server writes and reads there
# too. nginx gets its own (hard links: no second copy of the file).
mkdir -p "$work/root" "$work/nginx/www" "$work/nginx/tmp" "$work/dl"
chmod -R a+rwX "$work/nginx"

# Prints a TCP port on 127.0.0.1 that nothing listens on.
free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  echo "bench: found no free port" >&2
  exit 1
}

wait_port() { # port what
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return; fi
    sleep 0.1
  done
  echo "bench: $2 does not listen on port $1" >&2
  exit 1
}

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
  echo "bench: no server came up; see $log" >&2
  exit 1
}

"$bin/bench/rawcopy" serve 127.0.0.1 0 "$work/root" >"$work/raw.log" &
pids+=($!)
raw_pid=$!
raw_port=$(port_of "$work/raw.log")

printf 'bench-password\n' >"$work/password"
chmod 600 "$work/password"
"$bin/src/ostrell-server" --add-user bench --users "$work/users" <"$work/password" >/dev/null 2>&1
# The tls section's certificate, for ostrell-server and nginx alike.
tls_listen=()
if want tls; then
  mkdir -p "$work/tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" \
    >/dev/null 2>&1
  chmod a+r "$work/tls/key.pem"
  tls_listen=(--listen-tls 127.0.0.1:0 --tls-cert "$work/tls/cert.pem" --tls-key "$work/tls/key.pem")
fi
"$bin/src/ostrell-server" --root "$work/root" --users "$work/users" --listen 127.0.0.1:0 \
  "${tls_listen[@]}" >"$work/server.log" 2>&1 &
pids+=($!)
ostrell_pid=$!
ostrell_port=$(port_of "$work/server.log")
if want tls; then
  for _ in $(seq 100); do grep -q 'listening with TLS on' "$work/server.log" && break; sleep 0.1; done
  ostrell_tls_port=$(sed -n 's/.*listening with TLS on .*:\([0-9]*\).*/\1/p' "$work/server.log" | head -n 1)
fi

nginx_port=$(free_port)
# Nothing listens on either yet: the second must not be the first.
https_port=$(free_port)
while [ "$https_port" = "$nginx_port" ]; do https_port=$(free_port); done
https_server=""
if want tls; then
  https_server="server {
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $work/tls/cert.pem;
    ssl_certificate_key $work/tls/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/nginx/www;
    dav_methods PUT;
  }"
fi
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
  $https_server
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf"
wait_port "$nginx_port" nginx
nginx_pid() { cat "$work/nginx/nginx.pid"; }

rsync_port=$(free_port)
cat >"$work/rsyncd.conf" <<CONF
use chroot = no
numeric ids = yes
uid = $(id -u)
gid = $(id -g)
[bench]
  path = $work/root
  read only = no
CONF
rsync --daemon --no-detach --address=127.0.0.1 --port="$rsync_port" \
  --config="$work/rsyncd.conf" --log-file="$work/rsyncd.log" &
pids+=($!)
rsync_pid=$!
wait_port "$rsync_port" "the rsync daemon"
rsync_url="rsync://127.0.0.1:$rsync_port/bench"

cli_bin=${OSTRELL_CLI:-$bin/src/ostrell-cli}
base_bin=${OSTRELL_BASE_CLI:-}
# The ostrell contenders: ostrell, and ostrell-base with OSTRELL_BASE_CLI.
ostrell_contenders() {
  echo ostrell
  [ -z "$base_bin" ] || echo ostrell-base
}
# Where the clients connect: the servers themselves, or their proxies in the wide-area case.
point_clients_at() { # ostrell_port rsync_port nginx_port
  cli=("$cli_bin" --port "$1" --user bench --password-file "$work/password" --attempts 1)
  base_cli=("$base_bin" --port "$1" --user bench --password-file "$work/password" --attempts 1)
  rsync_url="rsync://127.0.0.1:$2/bench"
  http_port=$3
  tls_cli=("$cli_bin" --port "${ostrell_tls_port:-0}" --cacert "$work/tls/cert.pem" --user bench
    --password-file "$work/password" --attempts 1)
}
point_clients_at "$ostrell_port" "$rsync_port" "$nginx_port"

# ---- The wide-area link --------------------------------------------------------------------

proxy_pids=()
start_proxies() { # rtt_ms mbit
  local name target ports=()
  for name in ostrell rsync nginx; do
    eval "target=\$${name}_port"
    "$bin/bench/delayproxy" --listen 0 --target "$target" --rtt-ms "$1" --mbit "$2" -v \
      >"$work/proxy-$name.out" 2>"$work/proxy-$name.log" &
    pids+=($!)
    proxy_pids+=($!)
    ports+=("$(port_of "$work/proxy-$name.out")")
  done
  point_clients_at "${ports[@]}"
}
stop_proxies() {
  local p
  for p in "${proxy_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  proxy_pids=()
}
# Connections a contender's proxy has opened so far (0 on loopback).
proxy_connections() { # contender
  local name=$1
  [ "$wan" -eq 1 ] || { echo 0; return; }
  case $name in ostrell*) name=ostrell ;; curl) name=nginx ;; esac
  grep -c ' opened$' "$work/proxy-$name.log" 2>/dev/null || true
}

# ---- One timed run -------------------------------------------------------------------------

remove_targets() {
  rm -rf "$work/root/up.bin" "$work/root/treeup" "$work/nginx/www/up.bin" "$work/dl/"* "$work/list.out"
  mkdir -p "$work/root/treeup"
}

# Brings the machine to the state every run starts from; see the header.
prepare() {
  case $prep in
  recycle)
    sync
    remove_targets
    # A wire run freed no target: the memory it would have freed, touched and freed now.
    if [ "$wire_ran" -eq 1 ]; then
      "$bin/bench/memwarm" "$size_mib"
    fi
    ;;
  touch)
    remove_targets
    sync
    "$bin/bench/memwarm" "$prep_mib" -v >>"$work/memwarm.log"
    ;;
  drop)
    remove_targets
    sync
    echo 3 >/proc/sys/vm/drop_caches
    # The sources are read from the page cache in every run, as in the steady state.
    cat "$work/root/file.bin" "$work"/root/tree/*/* >/dev/null 2>&1 || true
    ;;
  esac
}

# Before a section's first run under recycle: the memory a previous run would have freed.
seed_memory() { # MiB
  [ "$prep" != recycle ] || "$bin/bench/memwarm" "$1"
}

# CPU ticks of a server process and of its children, living and reaped: the rsync daemon and
# nginx do the work in children.
server_ticks() { # pid
  # Processes come and go while cat reads: a vanished one is no error.
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v p="$1" '{ pid = $1; sub(/^.*\) /, "")
    if (pid == p || $2 == p) t += $12 + $13 + $14 + $15 } END { print t + 0 }'
}
clk_tck=$(getconf CLK_TCK)

# Runs a client under GNU time; sets t_secs (wall clock, from the shell's nanosecond clock:
# GNU time's is in hundredths), t_rss (peak RSS in KiB) and t_cpu (CPU ms of the client and
# the server together). A failed run ends the benchmark: a failure would otherwise pass for
# a fast run.
#
# The CPU time tells a slow run's causes apart: a run that waited for a busy machine takes
# its usual CPU time, a run that met memory the host had taken back burns more of it (the
# guest counts the host's faults as its own time), and so does a slow path of the tool's own.
timed() { # server_pid command...
  local start end server=$1 before
  shift
  before=$(server_ticks "$server")
  start=$(date +%s%N)
  if ! /usr/bin/time -o "$work/time.out" -f '%M %U %S' "$@" >"$work/client.out" 2>"$work/client.err"; then
    echo "bench: failed: $*" >&2
    cat "$work/client.out" "$work/client.err" >&2
    exit 1
  fi
  end=$(date +%s%N)
  t_secs=$(awk -v ns="$((end - start))" 'BEGIN { printf "%.6f", ns / 1e9 }')
  read -r t_rss t_user t_sys < <(tail -n 1 "$work/time.out")
  t_cpu=$(awk -v u="$t_user" -v s="$t_sys" -v d="$(($(server_ticks "$server") - before))" \
    -v hz="$clk_tck" 'BEGIN { printf "%.0f", (u + s + d / hz) * 1000 }')
}

# Checks what a run left behind; the full comparison on a pass's first round only, since
# the contenders are deterministic and a byte compare costs as much as a run.
check_file() { # copy original first_round
  local size
  size=$(stat -c %s "$1" 2>/dev/null || echo missing)
  if [ "$size" != "$(stat -c %s "$2")" ] || { [ "$3" -eq 1 ] && ! cmp -s "$1" "$2"; }; then
    echo "bench: $1 is not a copy of $2 (size $size)" >&2
    exit 1
  fi
}
check_tree() { # copy original first_round
  local got want
  got=$(find "$1" -type f -printf '%s\n' 2>/dev/null | awk '{ n++; b += $1 } END { print n + 0, b + 0 }')
  want=$(find "$2" -type f -printf '%s\n' | awk '{ n++; b += $1 } END { print n + 0, b + 0 }')
  if [ "$got" != "$want" ] || { [ "$3" -eq 1 ] && ! diff -r -q "$1" "$2" >/dev/null; }; then
    echo "bench: $1 is not a copy of $2 (files and bytes: $got, want $want)" >&2
    exit 1
  fi
}

# One timed run of one contender; sets t_secs, t_rss, t_cpu and t_conns (the connections
# it opened through the proxy).
run_one() { # section direction contender first_round
  local section=$1 direction=$2 contender=$3 first=$4 jobs conns
  prepare
  wire_ran=0
  [ "$contender" != wire ] || wire_ran=1
  # ostrell-jN: ostrell with -j N.
  jobs=${contender#ostrell-j}
  [ "$jobs" != "$contender" ] || jobs=${jobs_list[0]}
  local c=("${cli[@]}") j=(-j "$jobs")
  if [ "$contender" = ostrell-base ]; then
    c=("${base_cli[@]}")
    # A build from before "-j auto" knows numbers only: it runs with its own default.
    [ "$jobs" != auto ] || j=()
  fi
  conns=$(proxy_connections "$contender")
  case "$section/$direction/$contender" in
  single/upload/wire) timed "$raw_pid" "$bin/bench/rawcopy" drop "$work/file.bin" 127.0.0.1 "$raw_port" ;;
  single/upload/limit) timed "$raw_pid" "$bin/bench/rawcopy" put "$work/file.bin" 127.0.0.1 "$raw_port" up.bin ;;
  single/upload/ostrell*) timed "$ostrell_pid" "${c[@]}" upload "$work/file.bin" up.bin ;;
  single/upload/curl) timed "$(nginx_pid)" curl -fsS -T "$work/file.bin" "http://127.0.0.1:$http_port/up.bin" ;;
  single/upload/rsync) timed "$rsync_pid" rsync "$work/file.bin" "$rsync_url/up.bin" ;;
  single/download/wire) timed "$raw_pid" "$bin/bench/rawcopy" fetch file.bin 127.0.0.1 "$raw_port" ;;
  single/download/limit) timed "$raw_pid" "$bin/bench/rawcopy" get file.bin 127.0.0.1 "$raw_port" "$work/dl/file.bin" ;;
  single/download/ostrell*) timed "$ostrell_pid" "${c[@]}" download file.bin "$work/dl/file.bin" ;;
  single/download/curl) timed "$(nginx_pid)" curl -fsS -o "$work/dl/file.bin" "http://127.0.0.1:$http_port/file.bin" ;;
  single/download/rsync) timed "$rsync_pid" rsync "$rsync_url/file.bin" "$work/dl/file.bin" ;;
  tls/upload/ostrell) timed "$ostrell_pid" "${cli[@]}" upload "$work/file.bin" up.bin ;;
  tls/upload/ostrell-tls) timed "$ostrell_pid" "${tls_cli[@]}" upload "$work/file.bin" up.bin ;;
  tls/upload/curl-https) timed "$(nginx_pid)" curl -fsS --cacert "$work/tls/cert.pem" -T "$work/file.bin" "https://127.0.0.1:$https_port/up.bin" ;;
  tls/download/ostrell) timed "$ostrell_pid" "${cli[@]}" download file.bin "$work/dl/file.bin" ;;
  tls/download/ostrell-tls) timed "$ostrell_pid" "${tls_cli[@]}" download file.bin "$work/dl/file.bin" ;;
  tls/download/curl-https) timed "$(nginx_pid)" curl -fsS --cacert "$work/tls/cert.pem" -o "$work/dl/file.bin" "https://127.0.0.1:$https_port/file.bin" ;;
  # As with scp -r and rsync without a trailing slash, the source directory lands inside the
  # target: treeup/tree/... and dl/tree/...
  tree/upload/ostrell*) timed "$ostrell_pid" "${c[@]}" upload -r "${j[@]}" "$work/tree" treeup ;;
  tree/upload/rsync) timed "$rsync_pid" rsync --recursive "$work/tree" "$rsync_url/treeup/" ;;
  tree/download/ostrell*) timed "$ostrell_pid" "${c[@]}" download -r "${j[@]}" tree "$work/dl/" ;;
  tree/download/rsync) timed "$rsync_pid" rsync --recursive "$rsync_url/tree" "$work/dl/" ;;
  list/ls/ostrell) timed "$ostrell_pid" "${cli[@]}" ls list ;;
  list/ls/rsync) timed "$rsync_pid" rsync --list-only "$rsync_url/list/" ;;
  *) echo "bench: no such run: $section/$direction/$contender" >&2; exit 1 ;;
  esac
  case "$section/$direction/$contender" in
  single/*/wire) ;; # writes no file
  single/upload/curl | tls/upload/curl-https) check_file "$work/nginx/www/up.bin" "$work/file.bin" "$first" ;;
  single/upload/* | tls/upload/*) check_file "$work/root/up.bin" "$work/file.bin" "$first" ;;
  single/download/* | tls/download/*) check_file "$work/dl/file.bin" "$work/file.bin" "$first" ;;
  tree/upload/*) check_tree "$work/root/treeup/tree" "$work/tree" "$first" ;;
  tree/download/*) check_tree "$work/dl/tree" "$work/tree" "$first" ;;
  list/*) check_listing ;;
  esac
  t_conns=$(($(proxy_connections "$contender") - conns))
}

# A listing names every entry of the listed directory.
check_listing() {
  local got
  got=$(grep -c 'entry-[0-9]\{3\}' "$work/client.out" || true)
  if [ "$got" -ne "$list_names" ]; then
    echo "bench: the listing shows $got of the $list_names names" >&2
    cat "$work/client.out" >&2
    exit 1
  fi
}

# ---- Rounds, passes and figures ------------------------------------------------------------

results=$work/results.tsv # section pass round direction contender rate rss_kib cpu_ms conns secs
dropped=$work/dropped.tsv # section pass round
: >"$results"
: >"$dropped"

# Rate of one run: MB/s (10^6 bytes per second), files/s or listings/s.
amount_of() {
  case $1 in single | tls) echo "$bytes_per_mb" ;; tree) echo "$tree_files" ;; *) echo 1 ;; esac
}

# A round runs every row once, in an order of its own: whatever a run leaves behind for the
# next one (freed memory, dirty pages, a warm cache) must not always fall on the same
# contender. The order is a shuffle seeded with the pass and the round, so a rerun of the
# benchmark repeats it.
# A section is a name, or name@N for the wide-area case's Nth link setting.
run_round() { # section pass round rows...
  local section=$1 pass=$2 round=$3 row order
  shift 3
  order=$(printf '%s\n' "$@" | awk -v seed="$((pass * 1000 + round))" '{ v[NR] = $0 }
    END { srand(seed); for (i = NR; i > 1; i--) { j = int(rand() * i) + 1; t = v[i]; v[i] = v[j]; v[j] = t }
          for (i = 1; i <= NR; i++) print v[i] }')
  for row in $order; do
    run_one "${section%@*}" "${row%/*}" "${row#*/}" "$([ "$round" -eq 1 ] && echo 1 || echo 0)"
    awk -v s="$section" -v p="$pass" -v r="$round" -v row="$row" -v a="$(amount_of "${section%@*}")" \
      -v t="$t_secs" -v m="$t_rss" -v c="$t_cpu" -v k="$t_conns" 'BEGIN { split(row, x, "/");
        printf "%s\t%s\t%s\t%s\t%s\t%.3f\t%s\t%s\t%s\t%s\n", s, p, r, x[1], x[2], a / t, m, c, k, t }' >>"$results"
  done
  echo "  $section: pass $pass, round $round done (load $(cut -d' ' -f1 /proc/loadavg))" >&2
}

# The kept rounds of a pass in which at least two contenders are more than disturb_pct off
# their rows' medians; prints the worst of them, or nothing.
disturbed_round() { # section pass
  awk -F '\t' -v s="$1" -v p="$2" -v lim="$disturb_pct" '
    FILENAME == ARGV[1] { if ($1 == s && $2 == p) gone[$3] = 1; next }
    $1 == s && $2 == p && !($3 in gone) { row = $4 "/" $5; n[row]++; v[row, n[row]] = $6; r[row, n[row]] = $3; rows[row] = $5 }
    END {
      for (row in n) {
        # Two figures cannot say which of them is off.
        if (n[row] < 3) continue
        m = median(row)
        for (i = 1; i <= n[row]; i++) {
          dev = (v[row, i] - m) / m * 100; if (dev < 0) dev = -dev
          if (dev > lim) { key = r[row, i] SUBSEP rows[row]; if (!(key in seen)) { seen[key] = 1; hit[r[row, i]]++ }
                           if (dev > worst[r[row, i]]) worst[r[row, i]] = dev }
        }
      }
      best = ""; for (k in hit) if (hit[k] >= 2 && (best == "" || worst[k] > worst[best])) best = k
      print best
    }
    function median(row,   i, j, t, a, c) {
      c = n[row]; for (i = 1; i <= c; i++) a[i] = v[row, i]
      for (i = 2; i <= c; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
      return (c % 2) ? a[(c + 1) / 2] : (a[c / 2] + a[c / 2 + 1]) / 2
    }' "$dropped" "$results"
}

measure() { # section rows...
  local section=$1 pass round extra worst
  shift
  for ((pass = 1; pass <= passes; pass++)); do
    for ((round = 1; round <= rounds; round++)); do
      run_round "$section" "$pass" "$round" "$@"
    done
    extra=0
    while [ "$extra" -lt "$rounds" ]; do
      worst=$(disturbed_round "$section" "$pass")
      [ -n "$worst" ] || break
      printf '%s\t%s\t%s\n' "$section" "$pass" "$worst" >>"$dropped"
      extra=$((extra + 1))
      echo "  $section: pass $pass, round $worst was disturbed; running another" >&2
      run_round "$section" "$pass" "$((rounds + extra))" "$@"
    done
  done
}

# Every round's figure of every row, pass by pass. A figure whose run took more than
# cpu_pct% of its row's median CPU time is marked.
print_rounds() { # section unit rows...
  awk -F '\t' -v s="$1" -v unit="$2" -v rows="${*:3}" -v lim="$cpu_pct" '
    BEGIN { nrows = split(rows, order, " ") }
    FILENAME == ARGV[1] { if ($1 == s) gone[$2, $3] = 1; next }
    $1 != s { next }
    { row = $4 "/" $5
      if ($2 > passes) passes = $2; if ($3 > last[$2]) last[$2] = $3; v[$2, row, $3] = $6
      c[$2, row, $3] = $8; all[row, ++n[row]] = $8 }
    END {
      for (i = 1; i <= nrows; i++) { row = order[i]; for (j = 1; j <= n[row]; j++) a[j] = all[row, j]; mc[row] = sortmed(a, n[row]) }
      for (p = 1; p <= passes; p++) {
        printf "pass %d: %s per round\n", p, unit
        printf "%-9s %-11s", "", ""; for (r = 1; r <= last[p]; r++) printf " %8s", "#" r; printf "\n"
        for (i = 1; i <= nrows; i++) {
          row = order[i]; split(row, x, "/"); printf "%-9s %-11s", x[1], x[2]
          for (r = 1; r <= last[p]; r++) {
            f = sprintf("%.0f", v[p, row, r])
            if (c[p, row, r] > mc[row] * lim / 100) { f = f "*"; marked = 1 }
            if ((p, r) in gone) { f = "(" f ")"; skipped = 1 }
            printf " %8s", f
          }
          printf "\n"
        }
      }
      if (skipped) print "(x): a disturbed round (two or more contenders off their medians), left out and run again"
      if (marked) printf "x*: that run took over %d%% of its row'"'"'s median CPU time (client and server)\n", lim
    }
    function sortmed(a, c,   i, j, t) {
      for (i = 2; i <= c; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
      return (c % 2) ? a[(c + 1) / 2] : (a[c / 2] + a[c / 2 + 1]) / 2
    }' "$dropped" "$results"
}

# The summary table of a section: per row the median of each pass, the median and spread
# over all kept rounds, the ratios to the reference rows and the client's peak RSS.
print_summary() { # section unit refs rows... (refs: comma-separated contenders)
  awk -F '\t' -v s="$1" -v unit="$2" -v refs="$3" -v rows="${*:4}" -v agree="$agree_pct" '
    BEGIN { nrows = split(rows, order, " ") }
    FILENAME == ARGV[1] { if ($1 == s) gone[$2, $3] = 1; next }
    $1 != s || (($2, $3) in gone) { next }
    { row = $4 "/" $5
      if ($2 > passes) passes = $2
      all[row, ++na[row]] = $6; per[row, $2, ++np[row, $2]] = $6; cpu[row, na[row]] = $8
      if ($7 > rss[row]) rss[row] = $7 }
    END {
      nref = split(refs, ref, ",")
      printf "%-9s %-11s", "direction", "tool"
      for (p = 1; p <= passes; p++) printf " %9s", "pass " p
      printf " %9s %8s", "median", "spread"
      for (k = 1; k <= nref; k++) printf " %9s", "vs " ref[k]
      printf " %9s %9s\n", "CPU", "peak RSS"
      printf "%-9s %-11s", "", ""
      for (p = 1; p <= passes; p++) printf " %9s", unit
      printf " %9s %8s", unit, "min-max"
      for (k = 1; k <= nref; k++) printf " %9s", ""
      printf " %9s %9s\n", "ms/run", "MiB"
      for (i = 1; i <= nrows; i++) {
        row = order[i]; split(row, x, "/"); dir = x[1]
        m = med(all, row, na[row])
        printf "%-9s %-11s", dir, x[2]
        for (p = 1; p <= passes; p++) printf " %9.1f", medp(row, p)
        lo = hi = all[row, 1]; for (j = 2; j <= na[row]; j++) { if (all[row, j] < lo) lo = all[row, j]; if (all[row, j] > hi) hi = all[row, j] }
        printf " %9.1f %7.0f%%", m, (hi - lo) / m * 100
        for (k = 1; k <= nref; k++) {
          other = dir "/" ref[k]
          if (other == row || !(other in na)) { printf " %9s", "-"; continue }
          cell = sprintf("%.2fx", m / med(all, other, na[other]))
          if (passes < 2) cell = cell "?"
          else {
            rmin = rmax = medp(row, 1) / medp(other, 1)
            for (p = 2; p <= passes; p++) { q = medp(row, p) / medp(other, p); if (q < rmin) rmin = q; if (q > rmax) rmax = q }
            if ((rmax - rmin) / rmin * 100 > agree) {
              cell = sprintf("%.2f~%.2f", rmin, rmax); unstable = 1
            }
          }
          printf " %9s", cell
        }
        printf " %9.0f %9.1f\n", med(cpu, row, na[row]), rss[row] / 1024
      }
      if (passes < 2) print "?: one pass only, so no second run confirms the ratios"
      if (unstable) printf "a~b: the passes give ratios from a to b, more than %d%% apart: no ratio quoted\n", agree
    }
    function medp(row, p,   j, a) { for (j = 1; j <= np[row, p]; j++) a[j] = per[row, p, j]; return sortmed(a, np[row, p]) }
    function med(arr, row, c,   j, a) { for (j = 1; j <= c; j++) a[j] = arr[row, j]; return sortmed(a, c) }
    function sortmed(a, c,   i, j, t) {
      for (i = 2; i <= c; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
      return (c % 2) ? a[(c + 1) / 2] : (a[c / 2] + a[c / 2 + 1]) / 2
    }' "$dropped" "$results"
}

# The wide-area summary: per row and link setting the median seconds of the kept runs (their
# spread, (max - min) / median, in brackets) and the files/s they make (listings/s for list), the connections a run
# opened; then, between each two settings, the round trips per file: the extra time over the
# extra round trip, per file (per listing for list).
print_wan() {
  printf '\n== Wide area: median seconds (spread) and files/s per link; round trips per file ==\n\n'
  awk -F '\t' -v rtts="${rtt_list[*]}" -v mbits="${mbit_list[*]}" -v files="$tree_files" '
    BEGIN { nw = split(rtts, rtt, " "); nm = split(mbits, mb, " ")
            for (w = 1; w <= nw; w++) cap[w] = (nm == 1 ? mb[1] : mb[w])
            rank["single"] = 1; rank["tree"] = 2; rank["list"] = 3
            rank["upload"] = 1; rank["download"] = 2; rank["ls"] = 3 }
    FILENAME == ARGV[1] { gone[$1, $2, $3] = 1; next }
    ($1, $2, $3) in gone { next }
    { split($1, k, "@"); w = k[2] + 1; row = k[1] " " $4 " " $5
      if (!(row in seen)) { seen[row] = rank[k[1]] rank[$4] " " $5; order[++nr] = row }
      t[row, w, ++n[row, w]] = $10; c[row, w, n[row, w]] = $9 }
    END {
      for (i = 2; i <= nr; i++) { v = order[i]; for (j = i - 1; j >= 1 && seen[order[j]] > seen[v]; j--) order[j + 1] = order[j]; order[j + 1] = v }
      printf "%-6s %-8s %-11s", "", "", ""
      for (w = 1; w <= nw; w++) printf " | %-27s", sprintf("%d ms, %s", rtt[w], cap[w] ? cap[w] " Mbit/s" : "no cap")
      printf " | %-5s", "conns"
      for (w = 2; w <= nw; w++) printf " | %-9s", sprintf("RT %d-%d", rtt[w - 1], rtt[w])
      printf "\n%-6s %-8s %-11s", "case", "way", "tool"
      for (w = 1; w <= nw; w++) printf " | %7s %-9s %9s", "s", "(spread)", "per s"
      printf " | %-5s", "/run"
      for (w = 2; w <= nw; w++) printf " | %-9s", "per file"
      printf "\n"
      for (i = 1; i <= nr; i++) {
        row = order[i]; split(row, x, " ")
        amount = (x[1] == "tree" ? files : 1)
        printf "%-6s %-8s %-11s", x[1], x[2], x[3]
        conns = "-"
        for (w = 1; w <= nw; w++) {
          med[w] = ""
          if (!((row, w) in n)) { printf " | %27s", "-"; continue }
          for (j = 1; j <= n[row, w]; j++) { a[j] = t[row, w, j]; b[j] = c[row, w, j] }
          m = sortmed(a, n[row, w]); med[w] = m
          printf " | %7.3f %-9s %9.1f", m, sprintf("(%.0f%%)", (a[n[row, w]] - a[1]) / m * 100), amount / m
          conns = sortmed(b, n[row, w])
        }
        printf " | %5s", conns
        for (w = 2; w <= nw; w++) {
          if (med[w] == "" || med[w - 1] == "" || rtt[w] == rtt[w - 1]) { printf " | %-9s", "-"; continue }
          rt = (med[w] - med[w - 1]) / ((rtt[w] - rtt[w - 1]) / 1000) / amount
          printf " | %-9s", sprintf("%.2f%s", rt, cap[w] != cap[w - 1] ? "*" : "")
          if (cap[w] != cap[w - 1]) differ = 1
        }
        printf "\n"
      }
      print "s: median seconds per run, (spread): (max - min) / median; per s: files/s, listings/s for list"
      print "conns/run: connections the proxy saw per run (at the last setting); RT per file: round trips a file"
      print "costs, (t(rtt2) - t(rtt1)) / (rtt2 - rtt1) / files (per listing for list)"
      if (differ) print "*: the caps differ between the two settings, so this includes the change in transfer time"
    }
    function sortmed(a, c,   i, j, v) {
      for (i = 2; i <= c; i++) { v = a[i]; for (j = i - 1; j >= 1 && a[j] > v; j--) a[j + 1] = a[j]; a[j + 1] = v }
      return (c % 2) ? a[(c + 1) / 2] : (a[c / 2] + a[c / 2 + 1]) / 2
    }' "$dropped" "$results"
}

# ---- The report ----------------------------------------------------------------------------

# The CPU the rest of the machine uses while we do nothing: the share of busy time over two
# seconds, from /proc/stat.
cpu_busy() {
  local a b
  a=$(head -n 1 /proc/stat)
  sleep 2
  b=$(head -n 1 /proc/stat)
  awk -v a="$a" -v b="$b" 'BEGIN { n = split(a, x); split(b, y); for (i = 2; i <= n; i++) { d = y[i] - x[i]; t += d; if (i == 5 || i == 6) idle += d }
    printf "%.0f%%", (t > 0 ? (t - idle) / t * 100 : 0) }'
}

echo "Ostrell benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, kernel $(uname -r)"
echo "machine: $idle_note; CPU busy before the first run: $(cpu_busy)"
case $prep in
recycle) echo "before each run: sync, then the previous run's target removed (--prep recycle)" ;;
touch) echo "before each run: targets removed, sync, $prep_mib MiB of anonymous memory touched and freed (--prep touch)" ;;
drop) echo "before each run: targets removed, sync, page cache dropped and the sources read back (--prep drop)" ;;
esac

make_file() {
  head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/file.bin"
  ln "$work/file.bin" "$work/root/file.bin"
  ln "$work/file.bin" "$work/nginx/www/file.bin"
  chmod a+r "$work/file.bin"
  bytes_per_mb=$(awk -v b="$(stat -c %s "$work/file.bin")" 'BEGIN { print b / 1e6 }')
}
tree_files=$((tree_dirs * tree_files_per_dir))
make_tree() {
  for ((d = 0; d < tree_dirs; d++)); do
    mkdir -p "$work/tree/d$d"
    head -c "$((tree_files_per_dir * tree_file_bytes))" /dev/urandom |
      split -b "$tree_file_bytes" -a 3 -d - "$work/tree/d$d/f"
  done
  cp -a "$work/tree" "$work/root/tree"
}
# The ostrell tree rows, or nothing when ostrell-cli has no -r.
ostrell_tree_rows() { # direction
  local jobs help
  # Read whole first: grep -q stops at the first match, and the rest of the help would then
  # meet a closed pipe, which pipefail counts as the pipeline's failure.
  help=$("$cli_bin" --help 2>&1)
  grep -Eq '(^|[[:space:],\[])-r([],[:space:]]|$)' <<<"$help" || return 0
  if [ "${#jobs_list[@]}" -eq 1 ]; then
    echo "$1/ostrell"
    [ -z "$base_bin" ] || echo "$1/ostrell-base"
  else
    for jobs in "${jobs_list[@]}"; do echo "$1/ostrell-j$jobs"; done
  fi
}
readonly list_names=100
make_list() {
  mkdir -p "$work/root/list"
  for ((i = 0; i < list_names; i++)); do printf 'x' >"$work/root/list/$(printf 'entry-%03d' "$i")"; done
}

if [ "$wan" -eq 1 ]; then
  want single && make_file
  want tree && make_tree
  want list && make_list
  for ((w = 0; w < ${#rtt_list[@]}; w++)); do
    rtt=${rtt_list[$w]}
    mbit=${mbit_list[$w]:-${mbit_list[0]}}
    link="round trip $rtt ms, $([ "$mbit" -eq 0 ] && echo 'no cap' || echo "$mbit Mbit/s")"
    start_proxies "$rtt" "$mbit"
    if want single; then
      rows=()
      for direction in upload download; do
        for contender in $(ostrell_contenders) curl rsync; do rows+=("$direction/$contender"); done
      done
      echo "single file, $link: measuring" >&2
      seed_memory "$size_mib"
      measure "single@$w" "${rows[@]}"
      printf '\n== One file of %s MiB, %s, %s rounds x %s passes; MB/s = 10^6 bytes/s ==\n\n' \
        "$size_mib" "$link" "$rounds" "$passes"
      print_rounds "single@$w" MB/s "${rows[@]}"
      echo
      print_summary "single@$w" MB/s curl,rsync "${rows[@]}"
    fi
    if want tree; then
      rows=()
      for direction in upload download; do
        mapfile -t -O "${#rows[@]}" rows < <(ostrell_tree_rows "$direction")
        rows+=("$direction/rsync")
      done
      echo "tree, $link: measuring" >&2
      seed_memory "$(((tree_files * tree_file_bytes) >> 20))"
      measure "tree@$w" "${rows[@]}"
      printf '\n== A tree of %s files of %s KiB in %s directories, %s, %s rounds x %s passes; files/s ==\n\n' \
        "$tree_files" "$((tree_file_bytes / 1024))" "$tree_dirs" "$link" "$rounds" "$passes"
      print_rounds "tree@$w" files/s "${rows[@]}"
      echo
      print_summary "tree@$w" files/s rsync "${rows[@]}"
    fi
    if want list; then
      rows=(ls/ostrell ls/rsync)
      echo "listing, $link: measuring" >&2
      measure "list@$w" "${rows[@]}"
      printf '\n== A listing of %s names, %s, %s rounds x %s passes; listings/s ==\n\n' \
        "$list_names" "$link" "$rounds" "$passes"
      print_rounds "list@$w" listings/s "${rows[@]}"
      echo
      print_summary "list@$w" listings/s rsync "${rows[@]}"
    fi
    stop_proxies
  done
  print_wan
fi

if [ "$wan" -eq 0 ] && want single; then
  make_file
  rows=()
  for direction in upload download; do
    for contender in wire limit $(ostrell_contenders) curl rsync; do rows+=("$direction/$contender"); done
  done
  echo "single file: measuring" >&2
  seed_memory "$size_mib"
  measure single "${rows[@]}"
  printf '\n== One file of %s MiB, %s rounds x %s passes, interleaved; MB/s = 10^6 bytes/s ==\n\n' \
    "$size_mib" "$rounds" "$passes"
  print_rounds single MB/s "${rows[@]}"
  echo
  print_summary single MB/s curl,rsync,limit,wire "${rows[@]}"
fi

if [ "$wan" -eq 0 ] && want tls; then
  [ -f "$work/file.bin" ] || make_file
  rows=()
  for direction in upload download; do
    for contender in ostrell ostrell-tls curl-https; do rows+=("$direction/$contender"); done
  done
  echo "tls: measuring" >&2
  seed_memory "$size_mib"
  measure tls "${rows[@]}"
  printf '\n== One file of %s MiB over TLS, %s rounds x %s passes, interleaved; MB/s ==\n\n' \
    "$size_mib" "$rounds" "$passes"
  echo "ostrell: plain TCP; ostrell-tls: ostrell-cli --cacert against --listen-tls; curl-https: curl against nginx over HTTPS"
  print_rounds tls MB/s "${rows[@]}"
  echo
  print_summary tls MB/s curl-https,ostrell "${rows[@]}"
fi

if [ "$wan" -eq 0 ] && want tree; then
  make_tree
  rows=()
  tree_note=""
  for direction in upload download; do
    mapfile -t -O "${#rows[@]}" rows < <(ostrell_tree_rows "$direction")
    rows+=("$direction/rsync")
  done
  if [ -z "$(ostrell_tree_rows upload)" ]; then
    tree_note="ostrell: skipped, ostrell-cli --help shows no -r (recursive transfers are not built yet)"
  fi
  echo "tree: measuring" >&2
  seed_memory "$(((tree_files * tree_file_bytes) >> 20))"
  measure tree "${rows[@]}"
  printf '\n== A tree of %s files of %s KiB in %s directories, %s rounds x %s passes; files/s ==\n\n' \
    "$tree_files" "$((tree_file_bytes / 1024))" "$tree_dirs" "$rounds" "$passes"
  if [ -n "$tree_note" ]; then
    echo "$tree_note"
  else
    echo "ostrell-cli -r -j $tree_jobs against rsync --recursive and an rsync daemon"
  fi
  print_rounds tree files/s "${rows[@]}"
  echo
  print_summary tree files/s rsync "${rows[@]}"
fi

if want rss; then
  printf '\n== ostrell-cli peak RSS by file size (one run each way) ==\n\n'
  printf '%10s %14s %14s\n' 'file MiB' 'upload MiB' 'download MiB'
  : >"$work/rss.tsv"
  for mib in 64 256 1024 4096; do
    [ "$mib" -le "$rss_max" ] || continue
    rm -f "$work/rss.bin" "$work/root/rss.bin"
    head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/rss.bin"
    ln "$work/rss.bin" "$work/root/rss.bin"
    prepare
    timed "$ostrell_pid" "${cli[@]}" upload "$work/rss.bin" up.bin
    up_rss=$t_rss
    check_file "$work/root/up.bin" "$work/rss.bin" 0
    prepare
    timed "$ostrell_pid" "${cli[@]}" download rss.bin "$work/dl/rss.bin"
    check_file "$work/dl/rss.bin" "$work/rss.bin" 0
    awk -v m="$mib" -v u="$up_rss" -v d="$t_rss" 'BEGIN { printf "%10d %14.1f %14.1f\n", m, u / 1024, d / 1024 }'
    printf '%s\n%s\n' "$up_rss" "$t_rss" >>"$work/rss.tsv"
    rm -f "$work/rss.bin" "$work/root/rss.bin" "$work/dl/"*
  done
  sort -n "$work/rss.tsv" | awk 'NR == 1 { lo = $1 } { hi = $1 }
    END { printf "largest minus smallest: %.1f MiB\n", (hi - lo) / 1024 }'
fi

if want latency; then
  printf '\n== A request from the main thread: threaded socket against direct, %s each ==\n\n' \
    "$latency_count"
  for program in threadlatency threadlatency-qt; do
    "$bin/bench/$program" 127.0.0.1 "$ostrell_port" bench "$work/password" "$latency_count"
    echo
  done
fi

if [ "$prep" = touch ] && [ -s "$work/memwarm.log" ]; then
  # A slow touch means the memory had gone back to the host before that run.
  printf '\nmemory warm-up before the runs: %s\n' "$(awk '{ print $(NF - 1) }' "$work/memwarm.log" |
    sort -n | awk '{ v[NR] = $1 } END { printf "%d touches, %.0f MB/s median, %.0f-%.0f MB/s",
      NR, v[int((NR + 1) / 2)], v[1], v[NR] }')"
fi
echo "machine: load average $(cut -d' ' -f1 /proc/loadavg) at the end"
