#!/usr/bin/env bash
# The demo: installs what it needs, builds, starts ostrell-server on a temporary root with a
# demo account, uploads a generated file with ostrell-cli (showing its progress), downloads
# it back, compares the hashes, lists the remote directory and stops the server.
#
#   scripts/demo.sh [--size-mib N] [--gui]
#
# With --gui the desktop window opens against the same server instead (it needs a display);
# its button uploads the sample file. Close the window to end the demo.
set -euo pipefail
umask 077 # the password and the settings that hold it stay ours
cd "$(dirname "$0")/.."

size_mib=64
gui=0
while [ $# -gt 0 ]; do
  case "$1" in
  --size-mib) size_mib=$2; shift 2 ;;
  --gui) gui=1; shift ;;
  *) echo "usage: scripts/demo.sh [--size-mib N] [--gui]" >&2; exit 2 ;;
  esac
done

step() { printf '\n== %s\n' "$*"; }

step "installing dependencies"
scripts/install-deps.sh >/dev/null 2>&1 || scripts/install-deps.sh
step "building"
targets=(ostrell-cli ostrell-server)
[ "$gui" -eq 1 ] && targets+=(ostrell-gui)
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target "${targets[@]}" >/dev/null
bin=build/default/src

work=$(mktemp -d /tmp/ostrell-demo.XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

step "starting ostrell-server on a temporary root with the account 'demo'"
mkdir -p "$work/root" "$work/local"
head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/password"
chmod 600 "$work/password"
"$bin/ostrell-server" --add-user demo --users "$work/users" <"$work/password"
"$bin/ostrell-server" --root "$work/root" --users "$work/users" --listen 127.0.0.1:0 \
  >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  grep -q 'listening on' "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/.*listening on .*:\([0-9]*\).*/\1/p' "$work/server.out" | head -n 1)
[ -n "$port" ] || { echo "the server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }
echo "listening on 127.0.0.1:$port"

sample="$work/local/sample.bin"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$sample"

if [ "$gui" -eq 1 ]; then
  step "opening the desktop window; its button uploads $sample"
  cat >"$work/ostrell.ini" <<INI
[Server]
Address=127.0.0.1
Port=$port
UserName=demo
Password=$(cat "$work/password")

[Transfer]
Direction=Upload
PacketSize=131072
SourceFile=$sample
TargetFile=sample.bin
INI
  chmod 600 "$work/ostrell.ini"
  "$bin/ostrell" --config "$work/ostrell.ini"
  step "the server now holds"
  ls -l "$work/root"
  exit 0
fi

cli=("$bin/ostrell-cli" --port "$port" --user demo --password-file "$work/password")

step "creating the remote directory 'demo'"
"${cli[@]}" mkdir "" demo

step "uploading a ${size_mib} MiB sample file"
"${cli[@]}" upload "$sample" demo/sample.bin

step "downloading it back"
"${cli[@]}" download demo/sample.bin "$work/local/back.bin"

step "comparing SHA-256"
up=$(sha256sum <"$sample" | cut -d' ' -f1)
down=$(sha256sum <"$work/local/back.bin" | cut -d' ' -f1)
echo "sent:     $up"
echo "received: $down"
[ "$up" = "$down" ] || { echo "the hashes differ" >&2; exit 1; }
echo "identical"

step "listing the remote directory 'demo'"
"${cli[@]}" ls demo

step "stopping the server"
kill "$server_pid"
wait "$server_pid" || true
server_pid=""
echo "done"
