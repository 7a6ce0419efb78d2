#!/usr/bin/env bash
# shellcheck disable=SC2016 # dpkg-query formats and the unit's variables are meant literally
# The Debian packages as an administrator meets them. Builds them (cmake --workflow --preset
# deb), runs lintian on each, installs them with apt-get, checks what the server's package
# made (its system user and group, /etc/ostrell, /var/lib/ostrell), adds an account with the
# installed ostrell-server, runs the server with the installed unit's own command line as the
# unit's user on 127.0.0.1, moves a file up and back with the installed ostrell-cli, stops
# the server, removes the packages (the accounts and the served files stay), purges them
# (both go, the system user stays) and looks at what is left.
#
# It changes the machine, so it is not part of scripts/test.sh: it needs root, refuses to
# run where the packages or their directories already are, and at its end takes away what it
# brought: the packages it installed (its own and those apt-get brought in for them or for
# lintian) and the system user that the install made.
#
#   scripts/package-test.sh [--no-deps] [--no-build] [--maintainer "NAME <ADDRESS>"]
#                           [--lintian-out FILE]
#
#   --no-deps       do not run scripts/install-deps.sh before the build
#   --no-build      test the packages already in build/package
#   --maintainer    configure the packages' maintainer first (OSTRELL_MAINTAINER, which
#                   build/package keeps); with an address other than the placeholder's,
#                   lintian must report no error at all
#   --lintian-out   also write lintian's whole output to FILE
# OSTRELL_JOBS sets the build's jobs, as for scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

deps=1
build=1
maintainer=""
lintian_out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --no-deps) deps=0 ;;
    --no-build) build=0 ;;
    --maintainer)
      maintainer=${2:?--maintainer needs a value}
      shift
      ;;
    --lintian-out)
      lintian_out=${2:?--lintian-out needs a file}
      shift
      ;;
    *)
      echo "usage: scripts/package-test.sh [--no-deps] [--no-build] [--maintainer \"NAME <ADDRESS>\"] [--lintian-out FILE]" >&2
      exit 2
      ;;
  esac
  shift
done

# The warnings that the README names with the reason they stay.
allowed_warnings=(initial-upload-closes-no-bugs)
# Our packages, with the library last: the others depend on it.
packages=(ostrell-server ostrell-cli ostrell libostrell-dev)

failures=0
checks=0
say() { printf '\n== %s\n' "$*"; }
# check WHAT COMMAND...: runs COMMAND, counts a failure when it fails.
check() {
  local what=$1
  shift
  checks=$((checks + 1))
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}
# show COMMAND...: prints the command and what it prints.
show() {
  echo "\$ $*"
  "$@"
}
die() {
  echo "package-test: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || die "needs root: it installs, purges and runs as the service's user"
export DEBIAN_FRONTEND=noninteractive
# No progress lines of dpkg's in the transcript; on a shared machine, wait for another
# apt-get to finish rather than fail.
apt_options=(-o Dpkg::Use-Pty=0 -o DPkg::Lock::Timeout=300)

# What apt-get installs here for this test, to be purged at the end.
installed_here=()
# apt_install ARGS...: apt-get install, noting the packages it newly installs.
apt_install() {
  local log
  log=$(mktemp)
  if ! apt-get "${apt_options[@]}" install -y "$@" >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    return 1
  fi
  cat "$log"
  local new
  new=$(sed -n '/^The following NEW packages will be installed:/,/^[^ ]/{/^ /p}' "$log")
  # shellcheck disable=SC2206 # one package name per word
  installed_here+=($new)
  rm -f "$log"
}

work=""
server_pid=""
user_made=0
cleanup() {
  local status=$?
  set +e
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  say "cleaning up what this test brought"
  local left=()
  for p in "${installed_here[@]}"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q -v 'not-installed' &&
      left+=("$p")
  done
  if [ "${#left[@]}" -gt 0 ]; then
    echo "purging: ${left[*]}"
    apt-get "${apt_options[@]}" purge -y "${left[@]}" >/dev/null 2>&1 || echo "package-test: could not purge ${left[*]}" >&2
  fi
  if [ "$user_made" -eq 1 ]; then
    echo "removing the system user and group ostrell that this test's install made"
    userdel ostrell 2>/dev/null
    groupdel ostrell 2>/dev/null
  fi
  [ -z "$work" ] || rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "the machine before"
for p in "${packages[@]}" libostrell0.3; do
  if dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q -v 'not-installed'; then
    die "$p is installed here already: this test would purge it"
  fi
done
for dir in /etc/ostrell /var/lib/ostrell; do
  [ ! -e "$dir" ] || die "$dir exists already: this test's purge would remove it"
done
if getent passwd ostrell >/dev/null; then
  echo "the user ostrell exists already; the install keeps it"
else
  echo "no user ostrell"
  user_made=1
fi
work=$(mktemp -d /tmp/ostrell-package-test.XXXXXX)
chmod 0755 "$work"

if [ "$build" -eq 1 ]; then
  if [ "$deps" -eq 1 ]; then
    say "what the build needs: scripts/install-deps.sh"
    scripts/install-deps.sh >"$work/deps.log" 2>&1 || { cat "$work/deps.log"; die "installing the build's packages failed"; }
    grep -E '^[0-9]+ upgraded' "$work/deps.log" || true
  fi
  say "building the packages: cmake --workflow --preset deb"
  export CMAKE_BUILD_PARALLEL_LEVEL=${OSTRELL_JOBS:-$(nproc)}
  if command -v ccache >/dev/null 2>&1; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache
  fi
  if [ -n "$maintainer" ]; then
    cmake --preset package "-DOSTRELL_MAINTAINER=$maintainer" >"$work/configure.log" 2>&1 ||
      { cat "$work/configure.log"; die "configuring the packages failed"; }
  fi
  rm -f build/package/*.deb
  if ! cmake --workflow --preset deb >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log"
    die "building the packages failed"
  fi
  grep -E '^CPack: - package:|^-- .*ldconfig' "$work/build.log" || true
fi
debs=()
for p in "${packages[@]}" libostrell0.3; do
  deb=$(find build/package -maxdepth 1 -name "${p}_*.deb" | sort | tail -n 1)
  [ -n "$deb" ] || die "no package $p in build/package"
  debs+=("$top/$deb")
done
maintainer_field=$(dpkg-deb -f "${debs[0]}" Maintainer)
echo "Maintainer: $maintainer_field"

say "lintian"
if ! command -v lintian >/dev/null 2>&1; then
  echo "installing lintian for this test"
  apt_install --no-install-recommends lintian >/dev/null
fi
lintian --version
# Informational and pedantic tags too: the whole of what lintian has to say.
lintian --display-info --pedantic "${debs[@]}" 2>&1 |
  grep -v '^running with root privileges' >"$work/lintian.txt" || true
cat "$work/lintian.txt"
[ -z "$lintian_out" ] || cp "$work/lintian.txt" "$lintian_out"
# The placeholder's address is reported where it stands: in Maintainer and in the changelog.
placeholder_errors='^E: [^:]*: bogus-mail-host(-in-debian-changelog)? '
if [[ "$maintainer_field" == *@localhost\> ]]; then
  check "lintian: no errors but the placeholder address's" \
    test -z "$(grep '^E: ' "$work/lintian.txt" | grep -Ev "$placeholder_errors")"
else
  check "lintian: no errors" test -z "$(grep '^E: ' "$work/lintian.txt")"
fi
warning_pattern="^W: [^:]*: ($(
  IFS='|'
  echo "${allowed_warnings[*]}"
)) "
check "lintian: no warnings but those the README names (${allowed_warnings[*]})" \
  test -z "$(grep '^W: ' "$work/lintian.txt" | grep -Ev "$warning_pattern")"
for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  check "$name carries /usr/share/doc/$name/copyright and changelog.Debian.gz" \
    test "$(dpkg-deb -c "$deb" | grep -cE "\./usr/share/doc/$name/(copyright|changelog\.Debian\.gz)$")" -eq 2
done
check "the library's package activates the ldconfig trigger and has no maintainer scripts" \
  test "$(dpkg-deb --ctrl-tarfile "${debs[-1]}" | tar -t | sort | tr '\n' ' ')" = \
  "./ ./control ./md5sums ./shlibs ./triggers "

# known_packages: those of ours that dpkg still knows (installed, or with their configuration).
known_packages() {
  dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" libostrell0.3 2>/dev/null |
    awk '$NF != "not-installed" {print $1}'
}
show_status() {
  echo "\$ dpkg-query -W ${packages[*]} libostrell0.3"
  local p
  for p in "${packages[@]}" libostrell0.3; do
    echo "$p: $(dpkg-query -W -f='${Version} ${Status}' "$p" 2>/dev/null | grep -v 'not-installed' ||
      echo "not installed, nothing kept")"
  done
}

say "installing with apt-get"
apt_install "${debs[@]}"
show_status
show dpkg-query -W -f='${Package} ${Version} ${Status}\n' bash-completion

say "what the install made"
show getent passwd ostrell || true
show getent group ostrell || true
show stat -c '%n %F %U:%G %a' /etc/ostrell /etc/ostrell/users /var/lib/ostrell || true
uid=$(id -u ostrell 2>/dev/null || echo none)
check "ostrell is a system user (uid $uid) without a login shell" \
  bash -c '[ "$(id -u ostrell)" -lt 1000 ] && [ "$(getent passwd ostrell | cut -d: -f7)" = /usr/sbin/nologin ]'
check "the group ostrell" getent group ostrell
check "/var/lib/ostrell belongs to ostrell:ostrell with mode 750, as the unit's StateDirectory=" \
  test "$(stat -c '%U:%G %a' /var/lib/ostrell 2>/dev/null)" = "ostrell:ostrell 750"
check "/etc/ostrell belongs to root with mode 755" \
  test "$(stat -c '%U:%G %a' /etc/ostrell 2>/dev/null)" = "root:root 755"
check "/etc/ostrell/users is empty and ostrell's alone (600)" \
  test "$(stat -c '%U:%G %a %s' /etc/ostrell/users 2>/dev/null)" = "ostrell:ostrell 600 0"
check "the loader knows libostrell (the trigger ran)" \
  bash -c 'ldconfig -p | grep -q "libostrell\.so\.0\.3 "'
check "bash-completion came with ostrell-cli and completes it" \
  bash -c '. /usr/share/bash-completion/bash_completion; _completion_loader ostrell-cli
           complete -p ostrell-cli'

# The installed programs by their installed paths: nothing here runs a program by bare name.
server=$(dpkg -L ostrell-server | grep '/bin/ostrell-server$')
cli=$(dpkg -L ostrell-cli | grep '/bin/ostrell-cli$')
unit=$(dpkg -L ostrell-server | grep '/systemd/system/ostrell-server\.service$')
echo "server: $server, client: $cli, unit: $unit"

say "an account, added as root as ostrell-server(8) says"
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
echo "\$ ostrell-server --add-user alice --users /etc/ostrell/users   (password on stdin)"
printf '%s\n' "$password" | "$server" --add-user alice --users /etc/ostrell/users
show stat -c '%n %U:%G %a' /etc/ostrell/users
check "the users file keeps its owner and mode" \
  test "$(stat -c '%U:%G %a' /etc/ostrell/users)" = "ostrell:ostrell 600"

say "the server, from the unit's own command line"
unit_value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
exec_start=$(unit_value ExecStart)
run_user=$(unit_value User)
run_group=$(unit_value Group)
run_umask=$(unit_value UMask)
echo "ExecStart=$exec_start"
echo "User=$run_user Group=$run_group UMask=$run_umask"
# A free port of 127.0.0.1, as /etc/default/ostrell-server may set OSTRELL_LISTEN.
listen=127.0.0.1:0
read -r -a command <<<"$exec_start"
for i in "${!command[@]}"; do
  case "${command[i]}" in
    '${OSTRELL_LISTEN}' | '$OSTRELL_LISTEN') command[i]=$listen ;;
    *'$'*) die "the unit's command uses ${command[i]}, which this test does not know" ;;
  esac
done
check "the unit runs the installed server" test "${command[0]}" = "$server"
echo "\$ umask $run_umask; setpriv --reuid=$run_user --regid=$run_group --init-groups ${command[*]}"
(
  umask "$run_umask"
  exec setpriv --reuid="$run_user" --regid="$run_group" --init-groups "${command[@]}"
) >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/server.out")
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  cat "$work/server.log"
  die "the server did not start"
fi
cat "$work/server.out"
show stat -c '%n %U:%G' "/proc/$server_pid"
check "the server runs as $run_user:$run_group" \
  test "$(stat -c '%U:%G' "/proc/$server_pid")" = "$run_user:$run_group"

say "a file up and back with the installed ostrell-cli"
mkdir "$work/client"
head -c 3000000 /dev/urandom >"$work/client/sample.bin"
printf '%s\n' "$password" >"$work/password"
chmod 0600 "$work/password"
cli_args=(--port "$port" --user alice --password-file "$work/password" -q)
show "$cli" "${cli_args[@]}" upload "$work/client/sample.bin" sample.bin
show "$cli" "${cli_args[@]}" ls
show "$cli" "${cli_args[@]}" download sample.bin "$work/client/back.bin"
check "the file came back the same" cmp "$work/client/sample.bin" "$work/client/back.bin"
show stat -c '%n %U:%G %a %s' /var/lib/ostrell/sample.bin
check "the served copy belongs to ostrell and to no one else (umask $run_umask)" \
  test "$(stat -c '%U:%G %a' /var/lib/ostrell/sample.bin 2>/dev/null)" = "ostrell:ostrell 640"

say "stopping the server (SIGTERM, as systemctl stop)"
kill -TERM "$server_pid"
stopped=0
for _ in $(seq 100); do
  if ! kill -0 "$server_pid" 2>/dev/null; then
    stopped=1
    break
  fi
  sleep 0.1
done
server_status=0
wait "$server_pid" || server_status=$?
server_pid=""
check "the server ended within 10 s, with status 0 (it was $server_status)" \
  test "$stopped" -eq 1 -a "$server_status" -eq 0
echo "the server's log:"
cat "$work/server.log"

say "apt-get install --reinstall ostrell-server: its postinst again, as an upgrade runs it"
show apt-get "${apt_options[@]}" install -y --reinstall "${debs[0]}"
show stat -c '%n %U:%G %a' /etc/ostrell/users /var/lib/ostrell /var/lib/ostrell/sample.bin
check "the account and the served file stay as they were" \
  test "$(grep -c '^alice:' /etc/ostrell/users)-$(stat -c '%U:%G %a' /var/lib/ostrell /etc/ostrell/users | tr '\n' ' ')" = \
  "1-ostrell:ostrell 750 ostrell:ostrell 600 "
check "the served file stays" cmp /var/lib/ostrell/sample.bin "$work/client/sample.bin"

say "apt-get remove: the accounts and the served files stay"
show apt-get "${apt_options[@]}" remove -y "${packages[@]}" libostrell0.3
show_status
show ls -la /etc/ostrell /var/lib/ostrell
check "the account alice is still in /etc/ostrell/users" grep -q '^alice:' /etc/ostrell/users
check "the served file is still in /var/lib/ostrell" test -f /var/lib/ostrell/sample.bin
check "the user ostrell is still there" getent passwd ostrell
check "no program of the packages is left in /usr/bin" \
  bash -c '! compgen -G "/usr/bin/ostrell*" >/dev/null'

say "apt-get purge: /etc/ostrell and /var/lib/ostrell go, the system user stays"
mapfile -t known < <(known_packages)
show apt-get "${apt_options[@]}" purge -y "${known[@]}"
show_status
show ls -ld /etc/ostrell /var/lib/ostrell || true
show getent passwd ostrell || true
check "/etc/ostrell is gone" test ! -e /etc/ostrell
check "/var/lib/ostrell is gone" test ! -e /var/lib/ostrell
check "the user ostrell stays" getent passwd ostrell
check "the packages are gone, with their configuration" test -z "$(known_packages)"
check "the loader has forgotten libostrell (the trigger ran again)" \
  bash -c '! ldconfig -p | grep -q libostrell'

echo
echo "package-test: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
