#!/usr/bin/env bash
# The manual page and the bash, zsh, fish and PowerShell completion against
# the tool's own help text: every option that `ambrel -h` lists has its
# entry in the page (in both forms, a value option as --key=value) and is
# offered by every completion, and neither the page nor the PowerShell
# completion has an option that the help lacks. Also: groff -ww finds
# nothing, the footer carries the version, and the bash, zsh and fish
# completion scripts load in their shells (with no PowerShell here, its
# script is read as text).
#
#   doc/check.sh TOOL MANPAGE COMPLETIONS_DIR VERSION [README]
#
# With README, its "## Options" block must hold the help's option lines,
# byte for byte and in order.
set -uo pipefail
tool=$1 page=$2 comp=$3 version=$4 readme=${5-}
fail=0
bad() {
  echo "FAIL: $*"
  fail=1
}

# "-b, --bind <port>   Bind port ..." -> "b bind port"; a flag has no third
# word, an option with only its long key ("     --ttl <n>") has "_" for
# its letter.
mapfile -t options < <("$tool" -h | sed -n \
  -e 's/^ -\(.\), --\([A-Za-z-]*\)\( <\([a-z]*\)>\)\{0,1\} .*/\1 \2 \4/p' \
  -e 's/^     --\([A-Za-z-]*\)\( <\([a-z]*\)>\)\{0,1\} .*/_ \1 \3/p')
printf "%s\n" "${options[@]}" | grep "^h help" >/dev/null || bad "no options parsed from the help text"

# ---- README -------------------------------------------------------------------------
if [ -n "$readme" ]; then
  help_lines=$("$tool" -h | tr -d '\r' | grep -E '^ (-|    --)')
  block=$(awk '/^## Options$/ { on = 1; next } on && /^```text$/ { inside = 1; next }
               inside && /^```$/ { exit } inside' "$readme")
  [ "$block" = "$help_lines" ] ||
    bad "README: the Options block differs from ambrel -h: $(diff <(echo "$block") <(echo "$help_lines") | head -5)"
fi

# ---- manual page -------------------------------------------------------------------
warnings=$(groff -ww -man -z "$page" 2>&1)
[ -z "$warnings" ] || bad "groff -ww: $warnings"

text=$(groff -man -Tascii -P-cbou -rLL=200n "$page" 2>/dev/null)
[[ $(tail -n 1 <<<"$text") == *"ambrel $version"* ]] || bad "footer without 'ambrel $version'"
# Entries of the OPTIONS section: the lines indented by 7 that start with '-'.
section=$(awk '/^OPTIONS/ { on = 1; next } /^[A-Z]/ { on = 0 } on' <<<"$text")
mapfile -t entries < <(grep -E '^ {7}-' <<<"$section" | sed 's/^ *//; s/ *$//')
for o in "${options[@]}"; do
  read -r short long arg <<<"$o"
  if [ "$short" = _ ]; then
    want="--$long${arg:+=[a-z]+}"
  elif [ -n "$arg" ]; then
    want="-$short [a-z]+, --$long=[a-z]+"
  else
    want="-$short, --$long"
  fi
  printf "%s\n" "${entries[@]}" | grep -Ex -- "$want" >/dev/null ||
    bad "manual page: no entry '$want' for --$long in OPTIONS"
done
for e in "${entries[@]}"; do
  if [ "${e:1:1}" = - ]; then
    name=${e#--}
    pattern="^_ ${name%%=*}( |\$)"
  else
    pattern="^${e:1:1} "
  fi
  printf "%s\n" "${options[@]}" | grep -E -- "$pattern" >/dev/null ||
    bad "manual page documents '$e', which the help does not list"
done

# ---- bash completion ---------------------------------------------------------------
# What the completion offers for the words after "ambrel", the last being
# the one under the cursor; $1 = 1 loads bash-completion first.
bash_complete() {
  local with=$1
  shift
  bash --norc --noprofile -c '
    with=$1 file=$2
    shift 2
    if [ "$with" = 1 ]; then
      . /usr/share/bash-completion/bash_completion || exit 3
    fi
    . "$file" || exit 4
    complete -p ambrel >/dev/null || exit 5
    COMP_WORDS=(ambrel "$@")
    COMP_CWORD=$#
    COMP_LINE="ambrel $*"
    COMP_POINT=${#COMP_LINE}
    _ambrel ambrel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"
  ' _ "$with" "$comp/ambrel.bash" "$@" 2>/dev/null
}

for with in 0 1; do
  [ "$with" = 1 ] && [ ! -f /usr/share/bash-completion/bash_completion ] &&
    { bad "bash-completion is not installed"; continue; }
  offered=$(bash_complete "$with" -) || { bad "bash completion does not load (with=$with)"; continue; }
  for o in "${options[@]}"; do
    read -r short long arg <<<"$o"
    long_form="--$long"
    [ -n "$arg" ] && long_form="--$long="
    for w in "-$short" "$long_form"; do
      [ "$w" = -_ ] && continue
      grep -qx -- "$w" <<<"$offered" || bad "bash completion (with=$with) does not offer $w"
    done
    # "--port 80" does not set the port: never offer the bare long name.
    [ -n "$arg" ] && grep -qx -- "--$long" <<<"$offered" &&
      bad "bash completion offers --$long without ="
  done
  # Cases: words typed so far -> what must be offered (one per line).
  while IFS='|' read -r words want; do
    read -ra w <<<"$words"
    [ "${words: -1}" = " " ] && w+=("")
    got=$(bash_complete "$with" "${w[@]}" | paste -sd ' ')
    [ "$got" = "$want" ] || bad "bash completion (with=$with) of 'ambrel $words': got '$got', want '$want'"
  done <<'EOF'
--po|--port=
--w|--wait=
--re|--reply
-u --h|--help --hex
-p |
-d |
-d --po|
-w 10 -|-h -v -q -A -x -t -u -r -j -b -w -a -p -d -e -f -c -B -s -l -m -M -n -i --help --version --quiet --ASCII --hex --tcp --udp --reply --json --bind= --wait= --address= --port= --data= --expect= --file= --connect-timeout= --broadcast --source= --ttl= --join= --listen --match= --match-hex= --count= --interval=
hello|
--co|--connect-timeout= --count=
--e|--expect=
--j|--json --join=
-e |
-c |
-expect --po|
-f /dev/nul|/dev/null
-file /dev/nul|/dev/null
--file=/dev/nul|/dev/null
EOF
done

# ---- zsh completion ----------------------------------------------------------------
for o in "${options[@]}"; do
  read -r short long arg <<<"$o"
  if [ "$short" = _ ]; then
    forms=("'*--$long${arg:+=-}[")
  elif [ -n "$arg" ]; then
    forms=("'*-$short[" "'*--$long=-[")
  else
    forms=("{-$short,--$long}")
  fi
  for f in "${forms[@]}"; do
    grep -qF -- "$f" "$comp/_ambrel" || bad "zsh completion has no $f for -$short"
  done
done
# What zsh's completion makes of each typed line: an interactive zsh in a
# pseudo-terminal, one complete-word per line, the resulting line recorded.
zsh_complete() {
  local out
  out=$(mktemp)
  timeout 60 zsh -f -c '
    zmodload zsh/zpty
    out=$1 dir=$2
    shift 2
    zpty z zsh -f -i
    zpty -w z "fpath=($dir \$fpath); autoload -Uz compinit; compinit -u -D; setopt no_beep"
    zpty -w z "_t() { zle complete-word; print -r -- \"\$BUFFER\" >>$out; BUFFER=; zle -M DONE }"
    zpty -w z "zle -N _t; bindkey ^T _t; PS1=READY:"
    zpty -r z line "*READY:*"
    for w in "$@"; do
      zpty -w -n z "$w"$'"'"'\x14'"'"'
      zpty -r z line "*DONE*"
    done
    zpty -d z
  ' _ "$out" "$comp" "$@" >/dev/null 2>&1
  cat "$out"
  rm -f "$out"
}

if command -v zsh >/dev/null; then
  zsh -n "$comp/_ambrel" || bad "zsh completion: syntax"
  loaded=$(zsh -f -c 'fpath=("$1" $fpath); autoload -Uz compinit; compinit -u -D
                      print -r -- ${_comps[ambrel]}' _ "$comp" 2>&1)
  [ "$loaded" = _ambrel ] || bad "zsh compinit does not pick up _ambrel: $loaded"
  # Each option typed in full: a flag is completed with a space, a long value
  # option with "=" (never "--port "); the word after -d is its value.
  typed=() want=()
  longs=" $(for o in "${options[@]}"; do read -r _ l _ <<<"$o"; printf '%s ' "$l"; done)"
  for o in "${options[@]}"; do
    read -r short long arg <<<"$o"
    [ "$short" = _ ] || { typed+=("ambrel -$short"); want+=("ambrel -$short "); }
    typed+=("ambrel --$long")
    if [[ $longs == *" $long"-* ]]; then
      # Also the start of a longer one (--match, --match-hex): zsh offers
      # both and leaves the word as typed.
      want+=("ambrel --$long")
    elif [ -n "$arg" ]; then
      want+=("ambrel --$long=")
    else
      want+=("ambrel --$long ")
    fi
  done
  typed+=("ambrel -d --po")
  want+=("ambrel -d --po")
  mapfile -t got < <(zsh_complete "${typed[@]}")
  for i in "${!typed[@]}"; do
    [ "${got[$i]-}" = "${want[$i]}" ] ||
      bad "zsh completion of '${typed[$i]}': got '${got[$i]-}', want '${want[$i]}'"
  done
else
  bad "zsh is not installed"
fi

# ---- fish completion ---------------------------------------------------------------
# What fish offers for the words after "ambrel" (the last one under the
# cursor), one candidate a line, without its description.
fish_complete() {
  fish --no-config -c 'source $argv[1]; or exit 4
                       complete -C "ambrel $argv[2]"' "$comp/ambrel.fish" "$1" 2>/dev/null |
    cut -f 1
}

if command -v fish >/dev/null; then
  fish --no-execute "$comp/ambrel.fish" || bad "fish completion: syntax"
  offered=$(fish_complete -)
  [ -n "$offered" ] || bad "fish completion does not load"
  for o in "${options[@]}"; do
    read -r short long arg <<<"$o"
    long_form="--$long"
    [ -n "$arg" ] && long_form="--$long="
    for w in "-$short" "$long_form"; do
      [ "$w" = -_ ] && continue
      grep -qx -- "$w" <<<"$offered" || bad "fish completion does not offer $w"
    done
    [ -n "$arg" ] && grep -qx -- "--$long" <<<"$offered" &&
      bad "fish completion offers --$long without ="
  done
  # Cases: words typed so far -> what must be offered (one per line).
  while IFS='|' read -r words want; do
    offered=$(fish_complete "$words" | paste -sd ' ')
    [ "$offered" = "$want" ] || bad "fish completion of 'ambrel $words': got '$offered', want '$want'"
  done <<'EOF'
--po|--port=
--w|--wait=
--re|--reply
-u --h|--help --hex
-p |
-d |
-d --po|
hello|
--co|--connect-timeout= --count=
--e|--expect=
-e |
-expect --po|
-f /dev/nul|/dev/null
-file /dev/nul|/dev/null
--file=/dev/nul|--file=/dev/null
--port=8|
EOF
else
  bad "fish is not installed"
fi

# ---- PowerShell completion (read as text) ------------------------------------------
ps1=$comp/ambrel-completion.ps1
if [ -f "$ps1" ]; then
  # Its table, "@{ Short = '-b'; Long = '--bind='; ...", as "-b --bind=";
  # a long key alone has Short = ''.
  table=$(sed -n "s/^ *@{ Short = '\(-.\)\{0,1\}'; Long = '\(--[A-Za-z-]*=\{0,1\}\)';.*/\1 \2/p" "$ps1" | sort)
  want_table=$(for o in "${options[@]}"; do
    read -r short long arg <<<"$o"
    [ "$short" = _ ] && short= || short=-$short
    echo "$short --$long${arg:+=}"
  done | sort)
  [ "$table" = "$want_table" ] ||
    bad "PowerShell completion's options differ from the help's (< help, > completion):
$(diff <(echo "$want_table") <(echo "$table"))"
  grep -q "Register-ArgumentCompleter -Native -CommandName 'ambrel', 'ambrel.exe'" "$ps1" ||
    bad "PowerShell completion is not registered for ambrel and ambrel.exe"
  # Brackets balance outside quoted text and comments.
  balance=$(sed -e 's/#.*//' -e "s/'[^']*'//g" -e 's/"[^"]*"//g' "$ps1" | awk '
    { for (i = 1; i <= length($0); i++) {
        c = substr($0, i, 1)
        if (c == "{") b++; if (c == "}") b--; if (c == "(") p++; if (c == ")") p--
        if (b < 0 || p < 0) off = 1 } }
    END { print (b == 0 && p == 0 && !off) ? "ok" : "unbalanced" }')
  [ "$balance" = ok ] || bad "PowerShell completion: brackets do not balance"
else
  bad "no PowerShell completion at $ps1"
fi

[ "$fail" -eq 0 ] && echo "manual page and completions list all ${#options[@]} options"
exit "$fail"
