#!/usr/bin/env bash
# Takes pictures of ostrell-desktop as a user meets it, under Xvfb, driving the real program
# with keys and clicks (xdotool): both panes with folders and the local context menu, the
# question about a file of a folder that exists on the server, the message log during a
# transfer, the state after the server went away, the site manager, and the question about
# a TLS server this computer does not know. Not a test: it saves PNGs to look at.
#
#   tests/desktop/shots.sh [OUTPUT_DIR]      (default: /tmp/ostrell-desktop-shots)
#
# Needs a build (build/default) and what scripts/install-deps.sh --screenshot installs.
set -euo pipefail
umask 077
cd "$(dirname "$0")/../.."
root_dir=$(pwd)
out=${1:-/tmp/ostrell-desktop-shots}
case "$out" in /*) ;; *) out="$root_dir/$out" ;; esac
mkdir -p "$out"
bin=$root_dir/build/default/src
for tool in xvfb-run import xdotool openssl; do
  command -v "$tool" >/dev/null || { echo "shots.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/ostrell-shots.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -CONT "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Someone's files on both sides; the server already has backup/Documents/letter.odt.
sample() { head -c "$2" /dev/urandom >"$1"; }
mkdir -p "$work/root/projects/ostrell/src" "$work/root/photos/2024" "$work/root/music" \
  "$work/root/backup/Documents" "$work/local/Documents/Letters" "$work/local/Pictures/Camera" \
  "$work/local/Downloads" "$work/config/Ostrell" "$work/data/Trash"
sample "$work/root/projects/ostrell/design.pdf" 734003
sample "$work/root/projects/ostrell/notes.txt" 4180
sample "$work/root/projects/budget-2024.ods" 48211
sample "$work/root/projects/roadmap.md" 2950
sample "$work/root/projects/release-1.0.tar.gz" 27787264
sample "$work/root/backup/Documents/letter.odt" 20480
sample "$work/local/Documents/letter.odt" 23552
sample "$work/local/Documents/taxes-2024.pdf" 412000
sample "$work/local/Documents/Letters/to-anna.odt" 9100
sample "$work/local/Downloads/debian-12.iso" 52428800
sample "$work/local/todo.txt" 512
sample "$work/local/report-draft.md" 7340
for i in 1 2 3 4 5 6; do
  sample "$work/local/Pictures/Camera/IMG_2024080${i}_1815.jpg" $((2400000 + i * 271828))
done
for v in beach-day:734003200 birthday:524288000; do
  truncate -s "${v#*:}" "$work/local/Pictures/Camera/VID_${v%%:*}.mp4"
done

# A self-signed certificate, as a small office's server has.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
  -keyout "$work/key.pem" -out "$work/cert.pem" -subj /CN=office \
  -addext subjectAltName=IP:127.0.0.1 2>/dev/null

head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/password"
"$bin/ostrell-server" --add-user demo --users "$work/users" <"$work/password" >/dev/null
started=""
start_server() { # $1: a name for its output; the rest: its listen options
  local name=$1
  shift
  "$bin/ostrell-server" --root "$work/root" --users "$work/users" "$@" \
    >"$work/$name.out" 2>"$work/$name.log" &
  started=$!
  pids+=("$started")
  for _ in $(seq 100); do
    grep -q "listening" "$work/$name.out" 2>/dev/null && break
    sleep 0.1
  done
}
start_server plain --listen 127.0.0.1:0
plain_pid=$started
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/plain.out")
start_server tls --listen-tls 127.0.0.1:0 --tls-cert "$work/cert.pem" --tls-key "$work/key.pem"
tls_port=$(sed -n 's/^listening with TLS on .*:\([0-9]*\)$/\1/p' "$work/tls.out")
[ -n "$port" ] && [ -n "$tls_port" ] || { echo "the servers did not start" >&2; exit 1; }

cp "$work/password" "$work/config/Ostrell/office.pass"
chmod 600 "$work/config/Ostrell/office.pass"
cat >"$work/config/Ostrell/servers.ini" <<SITES
; The servers of the office and at home, shared with ostrell-cli.
[office]
host = 127.0.0.1
port = $tls_port
user = demo
password = file:office.pass
tls = yes

[home-nas]
host = 127.0.0.1
port = $port
user = demo
password = keyring

[backup-box]
host = backup.example.org
user = ann
password = env:BACKUP_PASSWORD
pin-sha256 = 3f1c6bd1f1a76b2f4cb6f2a86a4a8f1d2e9a45d7b8e1c2d3f4a5b6c7d8e9f0a1
SITES

cat >"$work/shoot.sh" <<SHOOT
#!/usr/bin/env bash
set -euo pipefail
shot() { sleep "\${2:-1}"; import -window root "$out/ostrell-desktop-\$1.png"; echo "saved \$1"; }
# There is no window manager: the window that should take keys is given the focus first.
key() { xdotool windowfocus --sync "\$window"; xdotool key "\$@"; sleep 0.4; }
typed() { xdotool windowfocus --sync "\$window"; xdotool type --delay 80 "\$1"; sleep 0.4; }
# Keys for a dialog, found by its title (there is no window manager to give it the focus).
dialog_key() {
  local dialog=""
  for _ in \$(seq 50); do
    dialog=\$(xdotool search --name "\$1" 2>/dev/null | tail -n 1) && [ -n "\$dialog" ] && break
    sleep 0.1
  done
  shift
  xdotool windowfocus --sync "\$dialog"
  xdotool key "\$@"
  sleep 0.5
}
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" HOME="$work"
OSTRELL_PASSWORD=\$(cat "$work/password") "$bin/ostrell-desktop" \
  --settings "$work/settings.ini" --server 127.0.0.1 --port "$port" --user demo --connect \
  --local-dir "$work/local" --remote-dir projects >"$work/desktop.log" 2>&1 &
app=\$!
window=""
for _ in \$(seq 100); do
  window=\$(xdotool search --name "demo@127.0.0.1" 2>/dev/null | head -n 1) && [ -n "\$window" ] && break
  sleep 0.1
done
[ -n "\$window" ] || { echo "the window did not connect" >&2; cat "$work/desktop.log" >&2; exit 1; }
xdotool windowsize "\$window" 1280 800
xdotool windowmove "\$window" 0 0
sleep 1.5

# 1. Both panes, folders first on the server, and the local pane's context menu.
key ctrl+1
typed Pictures
xdotool mousemove --window "\$window" 150 200 click 3
shot panes-and-local-menu
key Escape
sleep 0.4

# 2. A folder whose file exists on the server: the same question as for a file.
key ctrl+shift+2
key ctrl+a
typed /backup
key Return
sleep 1
key ctrl+1
typed Documents
key ctrl+u
shot folder-upload-question 2
dialog_key "File exists" alt+s # Skip: the folder's other files go
sleep 1

# 3. The message log while a folder goes up (the server paused 9 parts in 10, so that
#    loopback does not finish before the picture).
key ctrl+m
( while kill -STOP $plain_pid 2>/dev/null; do
    sleep 0.18
    kill -CONT $plain_pid 2>/dev/null || break
    sleep 0.02
  done ) &
pacer=\$!
key ctrl+1
typed Pictures
key ctrl+u
shot log-during-transfer 5
kill \$pacer 2>/dev/null || true
wait \$pacer 2>/dev/null || true
kill -CONT $plain_pid

# 4. The server goes away: the state line says so at once, with Reconnect.
kill -KILL $plain_pid
shot disconnected 3

# 5. The site manager over servers.ini.
key ctrl+shift+s
shot site-manager 2

# 6. The first site speaks TLS with a certificate nobody signed: the question with its key.
dialog_key "^Sites\$" alt+c
shot tls-first-use 3
dialog_key "does not know" Escape
shot tls-refused 1
sleep 0.5
kill \$app
wait \$app || true
SHOOT
chmod +x "$work/shoot.sh"
xvfb-run -a -s "-screen 0 1280x800x24" "$work/shoot.sh"
echo "pictures in $out"
