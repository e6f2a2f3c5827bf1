#!/usr/bin/env bash
# fructl's bash completion: verbs, sim's verbs, unit words and options, as a shell would
# complete them (without bash-completion's helpers, which the script does not need), with
# the values fructl itself gives (`fructl complete`), found on PATH.
#   completion_test.sh COMPLETION_FILE [BIN_DIR]
set -euo pipefail
[ -n "${2:-}" ] && export PATH="$2:$PATH"
source "$1"
status=0
# expect "WORDS..." "EXPECTED..."   the completions of the last word of WORDS
expect() {
  local line=$1 want=$2
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _fructl || true  # an interactive shell has no -e: a function may end on a failed test
  local got="${COMPREPLY[*]}"
  if [ "$got" != "$want" ]; then
    echo "completing '$line': got '$got', expected '$want'"
    status=1
  fi
}
expect "fructl li" "list"
expect "fructl s" "sim stats settle"
expect "fructl sim cl" "clear-faults"
expect "fructl insert sl" "slot0 slot1"
expect "fructl --run-dir /tmp re" "remove reset ready rescan"
expect "fructl list --ty" "--type"
expect "fructl list --st" "--state"
expect "fructl reset --y" "--yes"
expect "fructl --js" "--json --json=pretty --json=short --json-schema"
expect "fructl --json-schema " "2 1"
expect "fructl stats --p" "--prometheus --platsim"
if command -v fructl >/dev/null; then
  # The values are the tables' own: what list, watch and sim accept.
  expect "fructl list --type fa" "fan-tray"
  expect "fructl list --type hp" "hpci hpcix"
  expect "fructl list --location EXB1" "EXB1 EXB10 EXB11 EXB12 EXB13 EXB14 EXB15 EXB16 EXB17"
  expect "fructl list --location S" "SC SCPER SB0 SB1"
  expect "fructl list --location I" "IOC0 IOC1 IOC2 IOC3"
  expect "fructl watch --kind s" "sc sc-peripheral slot0 slot1"
  expect "fructl history --kind c" "csb centerplane cassette"
  expect "fructl list --state " "on off absent"
  expect "fructl watch --event vexa-fru-a" "vexa-fru-added"
  expect "fructl sim insert slot1 5 " "hpci v2hpcix mcpu wpci hpcix"
  expect "fructl insert slot1 5 m" "mcpu"
  expect "fructl sim insert cassette 5 c3v 1 on w" "wpci"
  expect "fructl sim fault getP" "getPowerState"
  expect "fructl sim fault " "$(fructl complete fault-ops | tr "\n" " " | sed "s/ $//")"
  expect "fructl sim fault getPowerState sl" "slot0 slot1"
  # No daemon: no paths, and no error printed into the command line.
  expect "fructl --run-dir /nonexistent tree /fr" ""
  [ -n "$(fructl complete fault-ops)" ] || { echo "no fault operations"; status=1; }
else
  echo "note: fructl not on PATH; the values from 'fructl complete' are not checked"
fi
exit $status
