#!/usr/bin/env bash
# The consumer test: installs a built tree into a temporary prefix, builds this project and a
# pkg-config build of the same program against it, starts the installed ostrell-server on an
# ephemeral port of 127.0.0.1 and runs both programs against it.
#   tests/consumer/run.sh BUILD_DIR
set -euo pipefail
umask 077
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: tests/consumer/run.sh BUILD_DIR}" && pwd)

work=$(mktemp -d /tmp/ostrell-consumer.XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
prefix=$work/prefix

echo "== installing $build into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log" >&2
  exit 1
}
find "$prefix" -type f -o -type l | sed "s|^$prefix/||" | sort

echo "== building the consumer with find_package(Ostrell)"
cmake -S "$here" -B "$work/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/configure.log" || {
  cat "$work/configure.log" >&2
  exit 1
}
grep 'Ostrell ' "$work/configure.log"
cmake --build "$work/build" >"$work/build.log" || {
  cat "$work/build.log" >&2
  exit 1
}

echo "== building the consumer with pkg-config"
pc_dir=$(dirname "$(find "$prefix" -name ostrell.pc)")
read -ra pc_flags < <(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs ostrell)
echo "pkg-config --cflags --libs ostrell: ${pc_flags[*]}"
libdir=$(PKG_CONFIG_PATH=$pc_dir pkg-config --variable=libdir ostrell)
"${CXX:-c++}" -std=c++20 -o "$work/ostrell-consumer-pc" "$here/main.cpp" "${pc_flags[@]}" \
  -Wl,-rpath,"$libdir"

echo "== starting the installed ostrell-server"
mkdir -p "$work/root" "$work/client"
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '%s\n' "$password" | "$prefix/bin/ostrell-server" --add-user consumer --users "$work/users"
"$prefix/bin/ostrell-server" --root "$work/root" --users "$work/users" --listen 127.0.0.1:0 \
  >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/server.out")
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "the installed server did not start:" >&2
  cat "$work/server.log" >&2
  exit 1
fi
echo "listening on 127.0.0.1:$port"

status=0
for program in "$work/build/ostrell-consumer" "$work/ostrell-consumer-pc"; do
  echo "== $(basename "$program")"
  echo "libostrell: $(ldd "$program" | awk '/libostrell/ {print $3}' | grep . || echo linked in)"
  find "$work/client" "$work/root" -mindepth 1 -delete
  if ! OSTRELL_PASSWORD=$password "$program" 127.0.0.1 "$port" consumer "$work/client"; then
    status=1
  fi
done
if [ "$status" -ne 0 ]; then
  echo "the server's log:" >&2
  cat "$work/server.log" >&2
  echo "consumer: 0 passed, 1 failed"
  exit 1
fi
echo "consumer: 2 passed, 0 failed"
