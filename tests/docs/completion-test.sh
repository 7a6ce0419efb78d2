#!/usr/bin/env bash
# What the bash completion of ostrell-cli offers, for a table of command lines.
#   completion-test.sh COMPLETION
set -euo pipefail
# shellcheck source=/dev/null
source "$1"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
touch disk.img notes.txt
mkdir backup

failures=0
# expect "WANTED WORDS" COMMAND LINE... (the last word is the one being completed)
expect() {
  local wanted=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  # As in an interactive shell: without errexit.
  set +e
  _ostrell_cli
  set -e
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
  if [ "$got" != "$wanted" ]; then
    echo "FAIL: '$*' offered [$got], wanted [$wanted]" >&2
    failures=$((failures + 1))
  fi
}

expect "download" ostrell-cli "do"
expect "dirs download" ostrell-cli d
expect "--packet-size --parallel --parents --password-file" ostrell-cli --pa
expect "--quiet" ostrell-cli --q
expect "dirs download" ostrell-cli --user alice --port 9000 d
# Every option that takes a value takes the next word, wherever it stands in the list; a flag
# takes none.
expect "dirs download" ostrell-cli --interval-ms 0 d
expect "dirs download" ostrell-cli --connect-timeout-ms 500 d
expect "dirs download" ostrell-cli --connect-timeout 30s d
expect "dirs download" ostrell-cli --profile work d
expect "dirs download" ostrell-cli --read-timeout-ms 500 d
expect "dirs download" ostrell-cli -q d
expect "" ostrell-cli --read-timeout-ms ""
# "--port=9000" reaches the completion as three words.
expect "dirs download" ostrell-cli --port = 9000 d
# Local paths where the command takes a local file, none where it takes a server path.
expect "backup disk.img notes.txt" ostrell-cli --user alice upload ""
# Any word of an upload may be one more local source, as any after a download's first may be
# its local target.
expect "backup disk.img notes.txt" ostrell-cli --user alice upload -r disk.img ""
expect "" ostrell-cli download ""
expect "notes.txt" ostrell-cli download remote/notes.txt n
expect "backup" ostrell-cli download -r docs img b
expect "--recursive" ostrell-cli --rec
expect "--accept-new" ostrell-cli --tls --acc
# -j takes a value: the word after it is not the command.
expect "" ostrell-cli -j ""
expect "dirs download" ostrell-cli -j 4 -r d
expect "disk.img" ostrell-cli --password-file di
expect "disk.img" ostrell-cli --password-file = di
# A value is not completed as a command, and a word after "--" is not an option.
expect "" ostrell-cli --user ""
expect "" ostrell-cli -- upload --x
expect "" ostrell-cli ls ""

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "completion of ostrell-cli: every case offered what it should"
