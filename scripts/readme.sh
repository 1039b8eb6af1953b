#!/usr/bin/env bash
# Runs the README's examples and recipes exactly as printed. A ```sh block
# after a line `<!-- run -->` (or `<!-- run: exit N -->`) is run by bash in
# a scratch directory that has the repository's examples/, with the release
# build's ambrel first on PATH; it must exit 0 (or N). A ```text block after
# a following `<!-- output -->` line must be what it printed (stdout and
# stderr), except for what changes from run to run: the source port of a
# send line and of a TCP answer, and times of day (in JSON Lines also the
# milliseconds of an answer and of the end). Whatever a block starts
# must be gone 15 s after it ends. Also runs the README's first command.
#
#   bash scripts/readme.sh [README]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
readme=${1:-README.md}

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target ambrel >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0
bad() {
  echo "FAIL: $*"
  fail=1
}

# What changes from run to run, masked the same way in both texts.
normalize() {
  sed -E 's/[[:space:]]+$//
          s/(^|[^0-9])[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?/\1TIME/g
          s/^((TIME )?(TCP|UDP) )\([0-9]+\)/\1(PORT)/
          s/"local_port":[0-9]+/"local_port":PORT/
          s/"(ms|elapsed_ms)":[0-9.]+/"\1":MS/
          s/("protocol":"tcp","via":"bind","address":"[^"]*","port":)[0-9]+/\1PORT/
          /^(TIME )?Receive TCP response$/ {
            n
            s/[[:space:]]+$//
            s/(^|[^0-9])[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?/\1TIME/g
            s/^((TIME )?From IP:[^ ]* Port:)[0-9]+/\1PORT/
          }'
}

# ---- the first command, as the README starts ------------------------------------
first=$(awk '/^```/ { if (on) exit; on = 1; next } on' "$readme")
want_first='cmake --preset release && cmake --build --preset release --target ambrel && ./build/release/ambrel -a 127.0.0.1 -p 55012 -d hello -w 300
bash scripts/test.sh'
[ "$first" = "$want_first" ] || bad "the README no longer starts with the build-and-run and the test command"
echo "=== README: $(head -n 1 <<<"$first" | cut -c 1-60)..."
# The second line is the command that runs this script.
got=$(bash -c "$(head -n 1 <<<"$first")" 2>&1) || bad "first command failed: $got"
grep -qx 'Receive TCP response' <<<"$got" && grep -q '^From IP:127.0.0.1 Port:[0-9]* hello 68 65 6c 6c 6f' <<<"$got" ||
  bad "first command: no answer of its own: $got"

# ---- marked blocks ---------------------------------------------------------------
# Splits the README into blocks: scratch/N.sh, N.exit and, if given, N.out.
awk -v dir="$scratch" '
  /^<!-- run(: exit [0-9]+)? -->$/ {
    n++; code = dir "/" n ".sh"; status = 0
    if (match($0, /exit [0-9]+/)) status = substr($0, RSTART + 5, RLENGTH - 5)
    print status > (dir "/" n ".exit"); close(dir "/" n ".exit")
    want = "sh"; next
  }
  /^<!-- output -->$/ { if (n) { out = dir "/" n ".out"; want = "text" } ; next }
  want != "" && $0 == "```" want { inside = want; next }
  inside != "" && /^```$/ {
    if (inside == "sh") close(code); else close(out)
    inside = ""; want = ""; next
  }
  inside == "sh" { print > code }
  inside == "text" { print > out }
' "$readme"

count=$(find "$scratch" -name '*.sh' | wc -l)
for ((n = 1; n <= count; n++)); do
  code=$scratch/$n.sh
  want_status=$(cat "$scratch/$n.exit")
  dir=$scratch/run$n
  mkdir -p "$dir"
  ln -s "$root/examples" "$dir/examples"
  echo "=== README block $n: $(head -n 1 "$code" | cut -c 1-70)"
  # A session of its own, so that whatever the block leaves running is known:
  # by session, not process group, as `timeout` (which the devices run
  # under) moves its command into a group of its own.
  (cd "$dir" && PATH=$root/build/release:$PATH exec setsid timeout 60 bash "$code") \
    >"$dir/output" 2>&1 </dev/null &
  pid=$!
  status=0
  wait "$pid" || status=$?
  [ "$status" = "$want_status" ] || bad "block $n exited $status, want $want_status"
  for ((i = 0; i < 150; i++)); do
    pgrep -s "$pid" >/dev/null || break
    sleep 0.1
  done
  if left=$(pgrep -s "$pid"); then
    bad "block $n left processes running 15 s after it ended"
    # shellcheck disable=SC2086  # one process id a word
    kill $left 2>/dev/null || true
  fi
  if [ -f "$scratch/$n.out" ]; then
    if ! diff <(normalize <"$scratch/$n.out") <(normalize <"$dir/output") >"$dir/diff"; then
      bad "block $n printed something else (< README, > this run):"
      cat "$dir/diff"
    fi
  elif [ "$status" != "$want_status" ]; then
    cat "$dir/output"
  fi
done
[ "$count" -gt 0 ] || bad "no <!-- run --> blocks in $readme"

if [ "$fail" -ne 0 ]; then
  echo "readme: $readme has the faults above"
  exit 1
fi
echo "readme: the first command and $count marked blocks ran as printed"
