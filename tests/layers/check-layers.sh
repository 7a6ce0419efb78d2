#!/usr/bin/env bash
# The layers' include rule, read from the sources: each layer of the library includes only
# its own headers and those of the layers below it (platform < protocol < net < services <
# jobs); the programs (cli, app, desktop, server) include the library but not each other,
# except that the desktop builds on the app's pieces; the server keeps to the layers it
# shares with the client (platform, protocol) and the two headers named below; an
# installed header includes installed headers only.
#   tests/layers/check-layers.sh PROJECT_DIR
# Prints each breach as FILE:LINE and exits 1 when there is one.
set -euo pipefail
root=${1:?usage: check-layers.sh PROJECT_DIR}
cd "$root"

level() {
  case "$1" in
    platform) echo 0 ;;
    protocol) echo 1 ;;
    net) echo 2 ;;
    services) echo 3 ;;
    jobs) echo 4 ;;
    cli | app | desktop | server) echo 5 ;;
    *) echo -1 ;;
  esac
}

# What the server may take from the client's layers besides platform and protocol: the
# packet framing and the password hash.
server_extra=" net/Packet.h services/md5.h "

breaches=0
breach() {
  echo "$1: $2"
  breaches=$((breaches + 1))
}

checked=0
while IFS= read -r file; do
  checked=$((checked + 1))
  case "$file" in
    include/ostrell/*) rest=${file#include/ostrell/} public=1 ;;
    src/*) rest=${file#src/} public=0 ;;
  esac
  layer=${rest%%/*}
  own=$(level "$layer")
  if [ "$own" -lt 0 ]; then
    breach "$file" "in no known layer ($layer)"
    continue
  fi
  while IFS=: read -r line target; do
    name=${target#ostrell/}
    if [ "$public" -eq 1 ] && [ ! -f "include/ostrell/$name" ]; then
      breach "$file:$line" "an installed header includes \"$target\", which is not installed"
    fi
    case "$name" in
      */*) ;;
      *) continue ;; # beside the file itself, or generated (ui_*.h)
    esac
    other=${name%%/*}
    theirs=$(level "$other")
    if [ "$theirs" -lt 0 ]; then
      breach "$file:$line" "includes \"$target\" from no known layer"
    elif [ "$other" = "$layer" ]; then
      continue
    elif [ "$own" -lt 5 ]; then
      if [ "$theirs" -gt "$own" ]; then
        breach "$file:$line" "$layer includes \"$target\" from the higher layer $other"
      fi
    elif [ "$theirs" -eq 5 ]; then
      if ! { [ "$layer" = desktop ] && [ "$other" = app ]; }; then
        breach "$file:$line" "the program $layer includes \"$target\" of the program $other"
      fi
    elif [ "$layer" = server ] && [ "$theirs" -gt 1 ] && [[ $server_extra != *" $name "* ]]; then
      breach "$file:$line" "the server includes \"$target\", a client layer's header"
    fi
  done < <(awk '/^[ \t]*#[ \t]*include[ \t]*"/ {
      split($0, parts, "\""); print FNR ":" parts[2] }' "$file")
done < <(find src include -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

echo "$checked files, $breaches breaches of the layers"
[ "$breaches" -eq 0 ]
