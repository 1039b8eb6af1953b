# bash completion for ambrel(1)
#
# Offers the short options and the long ones; a long option that takes a
# value is offered only as --key= because "--key value" does not set it.
# After a short value option (or its one-dash long form) comes its value.

# File names for -f and --file= ($cur without the option).
_ambrel_files() {
  if declare -F _filedir >/dev/null; then
    _filedir
  else
    local IFS=$'\n'
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    compopt -o filenames 2>/dev/null
  fi
}

_ambrel() {
  local cur prev
  if declare -F _init_completion >/dev/null; then
    _init_completion -n = || return
  else
    # The word as typed: bash splits "--file=x" at "=" into three words.
    local line=${COMP_LINE:0:COMP_POINT}
    cur=${line##*[[:space:]]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
  fi

  case "$prev" in
    -a | -address | -s | -source)
      declare -F _known_hosts_real >/dev/null && _known_hosts_real -- "$cur"
      return ;;
    -f | -file)
      _ambrel_files
      return ;;
    -b | -bind | -w | -wait | -p | -port | -d | -data | -e | -expect | \
      -c | -connect-timeout | -ttl | -join | -m | -match | -M | -match-hex | -n | -count | \
      -i | -interval)
      return ;;  # a port, milliseconds, a count, the payload, a TTL, a group or a match
  esac

  case "$cur" in
    --address=* | --source=*)
      # Readline replaces only what follows the "=" when "=" breaks words.
      local prefix=${cur%%=*}=
      [[ $COMP_WORDBREAKS == *=* ]] && prefix=
      declare -F _known_hosts_real >/dev/null &&
        _known_hosts_real -p "$prefix" -- "${cur#*=}"
      return ;;
    --file=*)
      cur=${cur#--file=}
      _ambrel_files
      [[ $COMP_WORDBREAKS == *=* ]] || COMPREPLY=("${COMPREPLY[@]/#/--file=}")
      return ;;
    --*=*)
      return ;;
    -*)
      local opts="-h -v -q -A -x -t -u -r -j -b -w -a -p -d -e -f -c -B -s -l -m -M -n -i
        --help --version --quiet --ASCII --hex --tcp --udp --reply --json
        --bind= --wait= --address= --port= --data= --expect= --file=
        --connect-timeout= --broadcast --source= --ttl= --join= --listen
        --match= --match-hex= --count= --interval="
      mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
      [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace
      return ;;
  esac
  # No positional parameters: the payload goes with -d or -f.
} && complete -F _ambrel ambrel
