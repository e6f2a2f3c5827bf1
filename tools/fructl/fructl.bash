# bash completion for fructl (installed as share/bash-completion/completions/fructl).
_fructl() {
  local cur prev verb i
  _init_completion 2>/dev/null || { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; }
  local globals="--run-dir --json --json=pretty --json=short --timeout-ms --no-pager --help --version"
  local verbs="list tree get watch insert remove poweron poweroff reset ready sim settle rescan"
  local units="fantray ps csb sc scper exb slot0 slot1 cassette paroli"
  case $prev in
    --run-dir) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --timeout-ms | --depth | --count | --code | --try-again | --delay-ms | --timeout | --since | --boot | --event | --path) return ;;
    --type) COMPREPLY=($(compgen -W "$units" -- "$cur")); return ;;
    --location) COMPREPLY=($(compgen -W "$units centerplane" -- "$cur")); return ;;
  esac
  verb=
  local sub=
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --run-dir | --timeout-ms) ((i++)) ;;
      -*) ;;
      *) if [ -z "$verb" ]; then verb=${COMP_WORDS[i]}; elif [ -z "$sub" ]; then sub=${COMP_WORDS[i]}; fi ;;
    esac
  done
  if [[ $cur == -* ]]; then
    local opts=$globals
    case $verb in
      list) opts+=" --type --location" ;;
      tree) opts+=" --depth" ;;
      watch) opts+=" --count --timeout --since --boot --event --path" ;;
      settle) opts+=" --timeout" ;;
      rescan) opts+=" --wait --timeout" ;;
      reset) opts+=" --yes" ;;
      sim) [ "$sub" = fault ] && opts+=" --code --try-again --delay-ms" ;;
    esac
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    return
  fi
  case $verb in
    "") COMPREPLY=($(compgen -W "$verbs" -- "$cur")) ;;
    insert | remove | poweron | poweroff) [ -z "$sub" ] && COMPREPLY=($(compgen -W "$units" -- "$cur")) ;;
    ready) [ -z "$sub" ] && COMPREPLY=($(compgen -W "slot0 slot1 exb csb centerplane sc fantray ps scper none" -- "$cur")) ;;
    sim)
      if [ -z "$sub" ]; then
        COMPREPLY=($(compgen -W "show insert remove poweron poweroff fault clear-faults" -- "$cur"))
      else
        case $sub in insert | remove | poweron | poweroff) COMPREPLY=($(compgen -W "$units" -- "$cur")) ;; esac
      fi
      ;;
  esac
}
complete -F _fructl fructl
