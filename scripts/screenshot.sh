#!/usr/bin/env bash
# Takes a picture of ostrell-desktop as a user sees it: starts ostrell-server on a temporary
# root with a sample tree and a demo account, opens the window under Xvfb, connects, opens
# a folder on each side, uploads a local folder (--upload) and saves a PNG of the screen
# while the transfer queue is at work.
#
#   scripts/screenshot.sh [OUTPUT.png]      (default: docs/ostrell-desktop.png)
#
# Needs xvfb-run, xauth, ImageMagick's import and xdotool: scripts/install-deps.sh
# --screenshot installs them.
set -euo pipefail
umask 077
cd "$(dirname "$0")/.."
root_dir=$(pwd)

out=${1:-docs/ostrell-desktop.png}
case "$out" in /*) ;; *) out="$root_dir/$out" ;; esac
mkdir -p "$(dirname "$out")"

for tool in xvfb-run import xdotool; do
  command -v "$tool" >/dev/null || {
    echo "screenshot.sh: $tool is missing; run scripts/install-deps.sh --screenshot" >&2
    exit 1
  }
done

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target ostrell-server ostrell-desktop >/dev/null
bin=$root_dir/build/default/src

work=$(mktemp -d /tmp/ostrell-shot.XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    kill -CONT "$server_pid" 2>/dev/null || true # a paused server ends only once it runs
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A tree that looks like someone's files, on both sides.
sample() { head -c "$2" /dev/urandom >"$1"; }
mkdir -p "$work/root/projects/ostrell/src" "$work/root/photos/2023" "$work/root/photos/2024" \
  "$work/root/music" "$work/root/backup/laptop"
sample "$work/root/projects/ostrell/design.pdf" 734003
sample "$work/root/projects/ostrell/notes.txt" 4180
sample "$work/root/projects/ostrell/src/main.cpp" 12288
sample "$work/root/projects/budget-2024.ods" 48211
sample "$work/root/projects/roadmap.md" 2950
sample "$work/root/projects/team-photo.jpg" 3670016
sample "$work/root/projects/release-1.0.tar.gz" 27787264
for i in 01 02 03 04 05 06; do
  sample "$work/root/photos/2024/IMG_20240${i: -1}12_0930.jpg" $((2000000 + 10#$i * 313131))
done
sample "$work/root/backup/laptop/home.tar.zst" 157286400
mkdir -p "$work/local/Documents" "$work/local/Pictures" "$work/local/Downloads"
sample "$work/local/Documents/letter.odt" 23552
sample "$work/local/Documents/taxes-2024.pdf" 412000
sample "$work/local/Pictures/holiday.jpg" 2811904
sample "$work/local/Downloads/debian-12.iso" 52428800
sample "$work/local/todo.txt" 512
sample "$work/local/report-draft.md" 7340
# What the picture shows on its way up: photos, and videos large enough to be caught halfway.
mkdir -p "$work/local/Pictures/Camera"
for i in 1 2 3 4 5 6 7 8; do
  sample "$work/local/Pictures/Camera/IMG_2024080${i}_1815.jpg" $((2400000 + i * 271828))
done
for v in beach-day:734003200 birthday:524288000 sunset-timelapse:943718400; do
  truncate -s "${v#*:}" "$work/local/Pictures/Camera/VID_${v%%:*}.mp4" # sparse: no disk spent
done

head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/password"
"$bin/ostrell-server" --add-user demo --users "$work/users" <"$work/password" >/dev/null
"$bin/ostrell-server" --root "$work/root" --users "$work/users" --listen 127.0.0.1:0 \
  >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on .*:\([0-9]*\).*/\1/p' "$work/server.out" 2>/dev/null | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the server did not start:" >&2; cat "$work/server.log" >&2; exit 1; }

cat >"$work/shoot.sh" <<SHOOT
#!/usr/bin/env bash
set -euo pipefail
OSTRELL_PASSWORD=\$(cat "$work/password") "$bin/ostrell-desktop" --settings "$work/settings.ini" \
  --server 127.0.0.1 --port "$port" --user demo --connect \
  --local-dir "$work/local" --remote-dir backup/laptop --upload "$work/local/Pictures/Camera" \
  >"$work/desktop.log" 2>&1 &
app=\$!
# Connected once the title names the account; the listings follow within moments.
window=""
for _ in \$(seq 100); do
  window=\$(xdotool search --name "demo@127.0.0.1" 2>/dev/null | head -n 1) && [ -n "\$window" ] && break
  sleep 0.1
done
[ -n "\$window" ] || { echo "the window did not connect:" >&2; cat "$work/desktop.log" >&2; exit 1; }
# Loopback moves a file in a blink; the server is paused most of the time (stopped 9 parts in
# 10) so that the picture finds the transfers under way, with speeds a real network has.
( while kill -STOP "$server_pid" 2>/dev/null; do
    sleep 0.18
    kill -CONT "$server_pid" 2>/dev/null || break
    sleep 0.02
  done ) &
pacer=\$!
# The photos are in by then, and the videos are on their way.
sleep 6
import -window "\$window" "$out"
kill \$pacer 2>/dev/null || true
wait \$pacer 2>/dev/null || true
kill -CONT "$server_pid" 2>/dev/null || true
kill \$app
wait \$app || true
SHOOT
chmod +x "$work/shoot.sh"
HOME="$work" xvfb-run -a -s "-screen 0 1280x800x24" "$work/shoot.sh"
echo "saved $out"
