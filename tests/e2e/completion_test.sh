#!/usr/bin/env bash
# fructl's bash completion: verbs, sim's verbs, unit words and options, as a shell would
# complete them (without bash-completion's helpers, which the script does not need).
set -euo pipefail
source "$1"
status=0
# expect "WORDS..." "EXPECTED..."   the completions of the last word of WORDS
expect() {
  local line=$1 want=$2
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _fructl
  local got="${COMPREPLY[*]}"
  if [ "$got" != "$want" ]; then
    echo "completing '$line': got '$got', expected '$want'"
    status=1
  fi
}
expect "fructl li" "list"
expect "fructl sim cl" "clear-faults"
expect "fructl insert sl" "slot0 slot1"
expect "fructl --run-dir /tmp re" "remove reset ready rescan"
expect "fructl list --ty" "--type"
expect "fructl reset --y" "--yes"
expect "fructl --js" "--json --json=pretty --json=short"
exit $status
