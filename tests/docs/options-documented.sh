#!/usr/bin/env bash
# Every option that a program's --help lists is described in its man page source, by an entry
# of its own ("*--port* _N_", "*-q*, *--quiet*" at the start of a line; a mention in the
# synopsis or the text is not enough), and, when a completion script is given, offered by it
# after a "-". A new option that reaches --help but not the documentation fails here.
#   options-documented.sh PROGRAM MANPAGE.scd [COMPLETION]
set -euo pipefail
program=$1
page=$2
completion=${3:-}

help=$("$program" --help)
mapfile -t options < <(grep -oE -- '(^|[^[:alnum:]-])--?[[:alpha:]][[:alnum:]-]*' <<<"$help" |
  sed -E 's/^[^-]*//' | grep -vE '^-[[:alpha:]][[:alnum:]]+' | sort -u)
if [ "${#options[@]}" -eq 0 ]; then
  echo "found no option in the --help of $program:" >&2
  echo "$help" >&2
  exit 1
fi

offered=""
if [ -n "$completion" ]; then
  # shellcheck source=/dev/null
  source "$completion"
  COMP_WORDS=(ostrell-cli -)
  COMP_CWORD=1
  # As in an interactive shell: without errexit.
  set +e
  _ostrell_cli
  set -e
  offered=" ${COMPREPLY[*]} "
fi

missing=0
for option in "${options[@]}"; do
  # Options are letters, digits and "-": nothing in them is special to the pattern.
  if ! grep -qE -- "^\*(-[[:alnum:]-]+\*, \*)?$option\*([ ,]|\$)" "$page"; then
    echo "$option is in the --help of $program but has no entry in $page" >&2
    missing=1
  fi
  if [ -n "$completion" ] && [[ $offered != *" $option "* ]]; then
    echo "$option is in the --help of $program but not offered by $completion" >&2
    missing=1
  fi
done
echo "${#options[@]} options of $(basename "$program") checked: ${options[*]}"
exit "$missing"
