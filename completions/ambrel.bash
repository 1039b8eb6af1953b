# bash completion for ambrel(1)
#
# Offers the short options and the long ones; a long option that takes a
# value is offered only as --key= because "--key value" does not set it.
# After a short value option (or its one-dash long form) comes its value.

_ambrel() {
  local cur prev
  if declare -F _init_completion >/dev/null; then
    _init_completion -n = || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
  fi

  case "$prev" in
    -a | -address)
      declare -F _known_hosts_real >/dev/null && _known_hosts_real -- "$cur"
      return ;;
    -b | -bind | -w | -wait | -p | -port | -d | -data)
      return ;;  # a port, milliseconds or the payload
  esac

  case "$cur" in
    --address=*)
      declare -F _known_hosts_real >/dev/null &&
        _known_hosts_real -p --address= -- "${cur#--address=}"
      return ;;
    --*=*)
      return ;;
    -*)
      local opts="-h -v -q -A -x -t -u -r -b -w -a -p -d
        --help --version --quiet --ASCII --hex --tcp --udp --reply
        --bind= --wait= --address= --port= --data="
      mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
      [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace
      return ;;
  esac
  # No positional parameters: the payload goes with -d.
} && complete -F _ambrel ambrel
