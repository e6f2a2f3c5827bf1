# bash completion for fructl (installed as share/bash-completion/completions/fructl).
# The verbs and options are fructl's own (tests/e2e/doc_options.sh compares them with
# every verb's --help); the values (unit types, kinds and locations, states, event names,
# slot-1 board types, fault operations) come from `fructl complete WHAT`, the tables the
# verbs check against; tree paths from the running vexad, one snapshot of depth 1.
_fructl_words() {
  # _fructl_words WHAT [PREFIX]: the words fructl offers, or none when it cannot be run.
  local fructl=${COMP_WORDS[0]:-fructl}
  command -v "$fructl" >/dev/null 2>&1 || return 0
  "$fructl" ${_fructl_run_dir:+--run-dir "$_fructl_run_dir"} complete "$@" 2>/dev/null
}

_fructl() {
  local cur prev verb sub i
  _init_completion 2>/dev/null || { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; }
  local globals="--run-dir --json --json=pretty --json=short --json-schema --timeout-ms --no-pager --help --version"
  local verbs="list tree get watch history insert remove poweron poweroff reset ready sim stats settle rescan"
  local simverbs="show insert remove poweron poweroff fault clear-faults"
  local units="fantray ps csb sc scper exb slot0 slot1 cassette paroli"
  local IFS=$' \t\n'
  _fructl_run_dir=
  verb=
  sub=
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --run-dir) _fructl_run_dir=${COMP_WORDS[i+1]}; i=$((i + 1)) ;;
      --run-dir=*) _fructl_run_dir=${COMP_WORDS[i]#--run-dir=} ;;
      --timeout-ms | --json-schema | --type | --location | --state | --depth | --count | --timeout | --since | \
        --boot | --event | --path | --code | --try-again | --delay-ms | --db | --unit | --until | \
        --kind | --cause) i=$((i + 1)) ;;
      -*) ;;
      *) if [ -z "$verb" ]; then verb=${COMP_WORDS[i]}; elif [ -z "$sub" ]; then sub=${COMP_WORDS[i]}; fi ;;
    esac
  done
  case $prev in
    --run-dir) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --json-schema) COMPREPLY=($(compgen -W "2 1" -- "$cur")); return ;;
    --timeout-ms | --depth | --count | --code | --try-again | --delay-ms | --timeout | --since | --boot | \
      --until | --unit) return ;;
    --db) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --cause) COMPREPLY=($(compgen -W "hot-plug rebuild reset" -- "$cur")); return ;;
    --type) COMPREPLY=($(compgen -W "$(_fructl_words types)" -- "$cur")); return ;;
    --kind) COMPREPLY=($(compgen -W "$(_fructl_words kinds)" -- "$cur")); return ;;
    --location) COMPREPLY=($(compgen -W "$(_fructl_words locations)" -- "$cur")); return ;;
    --state) COMPREPLY=($(compgen -W "$(_fructl_words states)" -- "$cur")); return ;;
    --event) COMPREPLY=($(compgen -W "$(_fructl_words events)" -- "$cur")); return ;;
    --path) COMPREPLY=($(compgen -W "$(_fructl_words paths "$cur")" -- "$cur")); return ;;
  esac
  if [[ $cur == -* ]]; then
    local opts=$globals
    case $verb in
      list) opts+=" --type --location --state" ;;
      tree) opts+=" --depth" ;;
      watch) opts+=" --count --timeout --since --boot --tree-events --all --unit --kind --cause --event --path" ;;
      history) opts+=" --db --unit --since --until --boot --kind --cause --tree-events --all" ;;
      stats) opts+=" --prometheus --platsim" ;;
      settle) opts+=" --timeout" ;;
      rescan) opts+=" --wait --timeout" ;;
      reset) opts+=" --yes -y" ;;
      sim) [ "$sub" = fault ] && opts+=" --code --try-again --delay-ms" ;;
    esac
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return
  fi
  # The words after the verb (and after sim's verb): which one is being completed.
  local n=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --run-dir | --timeout-ms | --json-schema | --type | --location | --state | --depth | --count | --timeout | \
        --since | --boot | --event | --path | --code | --try-again | --delay-ms) i=$((i + 1)) ;;
      -*) ;;
      *) n=$((n + 1)) ;;
    esac
  done
  case $verb in
    "") COMPREPLY=($(compgen -W "$verbs" -- "$cur")) ;;
    tree | get) [ "$n" -eq 1 ] && COMPREPLY=($(compgen -W "$(_fructl_words paths "$cur")" -- "$cur")) ;;
    insert | remove | poweron | poweroff) _fructl_unit $((n - 1)) ;;
    ready) [ "$n" -eq 1 ] && COMPREPLY=($(compgen -W "slot0 slot1 exb csb centerplane sc fantray ps scper none" -- "$cur")) ;;
    sim)
      if [ -z "$sub" ]; then
        COMPREPLY=($(compgen -W "$simverbs" -- "$cur"))
      else
        case $sub in
          insert | remove | poweron | poweroff) _fructl_unit $((n - 2)) ;;
          fault)
            if [ "$n" -eq 2 ]; then
              COMPREPLY=($(compgen -W "$(_fructl_words fault-ops)" -- "$cur"))
            else
              [ "$n" -eq 3 ] && COMPREPLY=($(compgen -W "any $units" -- "$cur")) || _fructl_unit $((n - 3))
            fi
            ;;
        esac
      fi
      ;;
  esac
}

# _fructl_unit K: the K-th word of a UNIT (0 its kind; a slot-1 board's type after its
# number; the carrying board's type after "on").
_fructl_unit() {
  local k=$1
  local first=${COMP_WORDS[COMP_CWORD - k]}
  if [ "$k" -eq 0 ]; then
    COMPREPLY=($(compgen -W "fantray ps csb sc scper exb slot0 slot1 cassette paroli" -- "$cur"))
  elif [ "$first" = slot1 ] && [ "$k" -eq 2 ]; then
    COMPREPLY=($(compgen -W "$(_fructl_words slot1-types)" -- "$cur"))
  elif [ "$first" = cassette ] && [ "$k" -eq 2 ]; then
    COMPREPLY=($(compgen -W "c3v c5v c3vx" -- "$cur"))
  elif [ "$prev" = on ]; then
    COMPREPLY=($(compgen -W "$(_fructl_words slot1-types)" -- "$cur"))
  elif { [ "$first" = cassette ] && [ "$k" -eq 4 ]; } || { [ "$first" = paroli ] && [ "$k" -eq 3 ]; }; then
    COMPREPLY=($(compgen -W "on" -- "$cur"))
  fi
}
complete -F _fructl fructl
