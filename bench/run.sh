#!/usr/bin/env bash
# Benchmarks the release build against OpenBSD netcat, socat and /bin/true on
# 127.0.0.1 and prints one table of medians and ratios. Commands are paired:
# every round runs each of them in turn (order reversed every other round),
# and ratios are the median of the per-round ratios.
#
#   bash bench/run.sh
#
# Knobs (environment): ROUNDS (default 7), RUNS one-shot runs per command and
# round (30), BURST_ROUNDS rounds per UDP burst rate (5), AMBREL_BENCH_BUILD
# build dir (build/bench), AMBREL a prebuilt
# binary to measure instead, EXTRA="label=/path/to/ambrel ..." more binaries
# to show beside it in the one-shot and memory rows (before/after figures).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
ROUNDS=${ROUNDS:-7}
RUNS=${RUNS:-30}
BURST_ROUNDS=${BURST_ROUNDS:-5}
BUILD=${AMBREL_BENCH_BUILD:-$ROOT/build/bench}
EXTRA=${EXTRA:-}

bash scripts/setup.sh bench
if [ -z "${AMBREL:-}" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DAMBREL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD" --target ambrel -j2 >/dev/null
  AMBREL=$BUILD/ambrel
fi
mkdir -p "$BUILD"
PEER=$BUILD/benchpeer
# The peer shares the tests' launcher, ports and /proc reader.
g++ -O2 -std=c++20 -Wall -Wextra -Wpedantic -Itests bench/benchpeer.cpp tests/support.cpp \
  -o "$PEER" -pthread

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
printf hello >"$WORK/hello"
HELLO=$WORK/hello

# Long-lived local sinks, so that a measured command is only the client.
TS=$("$PEER" free-port tcp)
US=$("$PEER" free-port udp)
"$PEER" sink tcp "$TS" 3600 & PIDS+=($!)
"$PEER" sink udp "$US" 3600 & PIDS+=($!)
"$PEER" wait-bound tcp "$TS" 5000
"$PEER" wait-bound udp "$US" 5000

# Variants: the tool first, then EXTRA.
NAMES=(ambrel)
BINS=("$AMBREL")
for e in $EXTRA; do NAMES+=("ambrel ${e%%=*}"); BINS+=("${e#*=}"); done

median() { sort -g | awk '{a[NR]=$1} END {if (NR==0) {print "nan"; exit}
  if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
RES=$WORK/results   # lines: key value
put() { echo "$1 $2" >>"$RES"; }
get() { awk -v k="$1" '$1==k {print $2; exit}' "$RES"; }
# Median of one key's samples, and of per-round ratios a/b.
med() { awk -v k="$1" '$1==k {print $2}' "$WORK/samples" | median; }
ratio() {
  paste <(awk -v k="$1" '$1==k {print $2}' "$WORK/samples") \
        <(awk -v k="$2" '$1==k {print $2}' "$WORK/samples") |
    awk '$2>0 {print $1/$2}' | median
}
sample() { echo "$1 $2" >>"$WORK/samples"; }

# hyperfine rounds: $1 prefix, then "key=command" pairs, no shell of its own.
rounds() {
  local prefix=$1 runs=$2; shift 2
  local keys=() cmds=() kc r i
  for kc in "$@"; do keys+=("${kc%%=*}"); cmds+=("${kc#*=}"); done
  for ((r = 0; r < ROUNDS; r++)); do
    local order=()
    for ((i = 0; i < ${#keys[@]}; i++)); do order+=("$i"); done
    if ((r % 2)); then
      local rev=(); for ((i = ${#order[@]} - 1; i >= 0; i--)); do rev+=("${order[i]}"); done
      order=("${rev[@]}")
    fi
    local args=()
    for i in "${order[@]}"; do args+=("${cmds[i]}"); done
    timeout 600 hyperfine -N --warmup 3 --runs "$runs" --style none \
      --export-csv "$WORK/round.csv" "${args[@]}" >/dev/null 2>"$WORK/hyperfine.err" ||
      { cat "$WORK/hyperfine.err" >&2; exit 1; }
    # CSV rows follow the command order; median is the 4th of 8 columns
    # (counted from the end, as a command may hold a comma).
    local row=0 medsec
    while read -r medsec; do
      sample "$prefix.${keys[${order[row]}]}" "$(awk -v s="$medsec" 'BEGIN {printf "%.4f", s*1000}')"
      row=$((row + 1))
    done < <(tail -n +2 "$WORK/round.csv" | awk -F, '{print $(NF-4)}')
  done
}

echo "== 1, 2: one-shot sends (${ROUNDS} rounds x ${RUNS} runs each)"
BP=$("$PEER" free-port tcp)
tcp=() udp=()
for i in "${!BINS[@]}"; do
  tcp+=("v$i=sh -c '${BINS[i]} -a 127.0.0.1 -p $TS -d hello -b $BP'")
  udp+=("v$i=sh -c '${BINS[i]} -u -a 127.0.0.1 -p $US -d hello -b $BP'")
done
rounds tcp "$RUNS" "${tcp[@]}" \
  "nc=sh -c 'printf hello | nc -N 127.0.0.1 $TS'" \
  "ncfile=sh -c 'nc -N 127.0.0.1 $TS < $HELLO'" \
  "socat=sh -c 'printf hello | socat -u - TCP:127.0.0.1:$TS'" \
  "true=sh -c /bin/true"
rounds udp "$RUNS" "${udp[@]}" \
  "nc=sh -c 'printf hello | nc -u -w0 127.0.0.1 $US'" \
  "ncfile=sh -c 'nc -u -w0 127.0.0.1 $US < $HELLO'" \
  "socat=sh -c 'printf hello | socat -u - UDP:127.0.0.1:$US'" \
  "true=sh -c /bin/true"

echo "== 3: runs with -w 300"
rounds wait 3 \
  "tcp=$AMBREL -a 127.0.0.1 -p $TS -d hello -b $BP -w 300" \
  "udp=$AMBREL -u -a 127.0.0.1 -p $US -d hello -b $BP -w 300"
for ((r = 0; r < ROUNDS; r++)); do
  for proto in tcp udp; do
    while read -r ms; do sample "after.$proto" "$ms"; done \
      < <(timeout 60 "$PEER" after-send "$AMBREL" "$proto" "$BP" 300 3)
  done
done

echo "== 4: peak RSS (/usr/bin/time -f %M)"
rss() {  # $1 key, rest: command; stdin is the payload file
  local key=$1; shift
  timeout 20 /usr/bin/time -f %M -o "$WORK/rss" "$@" <"$HELLO" >/dev/null 2>&1 || true
  sample "rss.$key" "$(tail -n 1 "$WORK/rss")"
}
for ((r = 0; r < ROUNDS * 3; r++)); do
  for i in "${!BINS[@]}"; do
    rss "tcp.v$i" "${BINS[i]}" -a 127.0.0.1 -p "$TS" -d hello -b "$BP"
    rss "udp.v$i" "${BINS[i]}" -u -a 127.0.0.1 -p "$US" -d hello -b "$BP"
  done
  rss tcp.nc nc -N 127.0.0.1 "$TS"
  rss udp.nc nc -u -w0 127.0.0.1 "$US"
  rss tcp.socat socat -u - "TCP:127.0.0.1:$TS"
done

echo "== 5: 1000 TCP peers during one wait"
T5=$WORK/t5
: >"$T5"
for ((r = 0; r < 3; r++)); do
  BP5=$("$PEER" free-port tcp)
  timeout 60 "$PEER" tcp-answers "$AMBREL" "$BP5" "$TS" 1000 3000 >>"$T5" 2>/dev/null ||
    echo "peers=1000 sent=0 reports=0 unique=0 dup=0 lost=1000 span_ms=nan cpu_us_per_report=nan exit=-1" >>"$T5"
done
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" "$T5"; }

echo "== 6: paced UDP bursts, 32-byte datagrams, 1 s each"
burst() {  # $1 tool, $2 rate; prints the delivered share
  local tool=$1 rate=$2 port out sent pid t
  port=$("$PEER" free-port udp)
  out=$WORK/burst.out
  if [ "$tool" = ambrel ]; then
    "$AMBREL" -u -a 127.0.0.1 -p "$US" -d x -b "$port" -w 1800 >"$out" & pid=$!
    "$PEER" wait-text "$out" "UDP (" 5000 >/dev/null
  else
    socat -u "UDP4-RECV:$port" - >"$out" & pid=$!
    "$PEER" wait-bound udp "$port" 5000
  fi
  sent=$("$PEER" udp-burst "$port" "$rate" 1000 | sed 's/sent=\([0-9]*\).*/\1/')
  if [ "$tool" = ambrel ]; then
    for ((t = 0; t < 100; t++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill "$pid" 2>/dev/null || true  # ends on its own after -w; never left behind
  else
    sleep 0.3
    kill "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
  "$PEER" udp-count "$([ "$tool" = ambrel ] && echo ambrel || echo raw)" "$out" "$sent" |
    sed 's/.*share=//'
}
for rate in 10000 50000 100000; do
  for ((r = 0; r < BURST_ROUNDS; r++)); do
    if ((r % 2)); then order=(socat ambrel); else order=(ambrel socat); fi
    for tool in "${order[@]}"; do sample "udp6.$rate.$tool" "$(burst "$tool" "$rate")"; done
  done
done

# Raw samples stay beside the build for a second look.
cat "$WORK/samples" "$T5" >"$BUILD/bench-samples.txt"

# ---- table ---------------------------------------------------------------------
verdict() { awk -v v="$1" -v lim="$2" 'BEGIN {print (v != "nan" && v <= lim) ? "met" : "MISSED"}'; }
f2() { awk -v v="$1" 'BEGIN {if (v == "nan" || v == "") print "-"; else printf "%.2f", v}'; }
over() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%+.2f", a-b}'; }

echo
echo "Ambrel benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "tool $(git -C "$ROOT" describe --always --dirty 2>/dev/null || echo '?'), $(nc -h 2>&1 | head -1), socat $(socat -V | sed -n 's/^socat version \([^ ]*\).*/\1/p'), $(hyperfine --version)"
echo "Medians over $ROUNDS paired rounds; ratios are medians of per-round ratios. Each one-shot command runs under 'sh -c' (the floor row). Raw samples: $BUILD/bench-samples.txt"
echo
for proto in tcp udp; do
  n=$([ $proto = tcp ] && echo 1 || echo 2)
  ncform=$([ $proto = tcp ] && echo 'printf hello \| nc -N' || echo 'printf hello \| nc -u -w0')
  floor=$(med "$proto.true")
  echo "### $n. One-shot ${proto^^} send of \"hello\", no wait (wall ms)"
  echo
  echo "| command | median ms | over /bin/true | x nc | target | verdict |"
  echo "|---|---:|---:|---:|---|---|"
  for i in "${!BINS[@]}"; do
    m=$(med "$proto.v$i"); q=$(ratio "$proto.v$i" "$proto.nc")
    tgt="≤ 1.00 x nc"; v=$(verdict "$q" 1.0)
    [ "$i" -gt 0 ] && { tgt="(variant)"; v="-"; }
    echo "| ${NAMES[i]} | $(f2 "$m") | $(over "$m" "$floor") | $(f2 "$q") | $tgt | $v |"
  done
  echo "| $ncform | $(f2 "$(med "$proto.nc")") | $(over "$(med "$proto.nc")" "$floor") | 1.00 | reference | |"
  echo "| nc, payload from a file | $(f2 "$(med "$proto.ncfile")") | $(over "$(med "$proto.ncfile")" "$floor") | $(f2 "$(ratio "$proto.ncfile" "$proto.nc")") | | |"
  echo "| socat | $(f2 "$(med "$proto.socat")") | $(over "$(med "$proto.socat")" "$floor") | $(f2 "$(ratio "$proto.socat" "$proto.nc")") | | |"
  echo "| /bin/true (floor) | $(f2 "$floor") | +0.00 | $(f2 "$(ratio "$proto.true" "$proto.nc")") | | |"
  echo
done

echo "### 3. Runs with -w 300: time past the 300 ms (ms)"
echo
echo "| protocol | whole run, median | whole run - 300 | end after the payload arrived - 300, median | worst | target | verdict |"
echo "|---|---:|---:|---:|---:|---|---|"
for proto in tcp udp; do
  w3=$(med "wait.$proto"); a=$(med "after.$proto")
  worst=$(awk -v k="after.$proto" '$1==k {print $2}' "$WORK/samples" | sort -g | tail -1)
  echo "| ${proto^^} | $(f2 "$w3") | $(f2 "$(awk -v a="$w3" 'BEGIN {print a-300}')") | $(f2 "$a") | $(f2 "$worst") | ≤ 5 ms after the send | $(verdict "$a" 5) |"
done
echo

echo "### 4. Peak RSS of a one-shot run (KiB, /usr/bin/time -f %M, $((ROUNDS * 3)) runs each)"
echo
echo "| command | TCP KiB | x nc | UDP KiB | x nc | target | verdict |"
echo "|---|---:|---:|---:|---:|---|---|"
for i in "${!BINS[@]}"; do
  qt=$(ratio "rss.tcp.v$i" rss.tcp.nc); qu=$(ratio "rss.udp.v$i" rss.udp.nc)
  worst=$(awk -v a="$qt" -v b="$qu" 'BEGIN {print (a > b) ? a : b}')
  tgt="≤ 1.25 x nc"; v=$(verdict "$worst" 1.25)
  [ "$i" -gt 0 ] && { tgt="(variant)"; v="-"; }
  echo "| ${NAMES[i]} | $(med "rss.tcp.v$i") | $(f2 "$qt") | $(med "rss.udp.v$i") | $(f2 "$qu") | $tgt | $v |"
done
echo "| nc | $(med rss.tcp.nc) | 1.00 | $(med rss.udp.nc) | 1.00 | reference | |"
echo "| socat (TCP) | $(med rss.tcp.socat) | $(f2 "$(ratio rss.tcp.socat rss.tcp.nc)") | | | | |"
echo

echo "### 5. 1000 TCP peers during one wait, 16 unique bytes each (3 runs)"
echo
reports=$(field reports | paste -sd/); uniq=$(field unique | paste -sd/)
dups=$(field dup | paste -sd/); lost=$(field lost | paste -sd/); codes=$(field exit | paste -sd/)
ok=$(awk '{r=$0; if (r !~ /reports=1000 / || r !~ /unique=1000 / || r !~ / dup=0 / || r !~ / lost=0 / || r !~ /exit=0/) bad=1}
  END {print (NR == 3 && !bad) ? "met" : "MISSED"}' "$T5")
echo "| reports | unique | twice | lost | exit | first connect to last report, median ms | CPU per report, median µs | target | verdict |"
echo "|---|---|---|---|---|---:|---:|---|---|"
echo "| $reports | $uniq | $dups | $lost | $codes | $(f2 "$(field span_ms | median)") | $(f2 "$(field cpu_us_per_report | median)") | exactly 1000, none twice, none lost | $ok |"
echo

echo "### 6. Paced UDP bursts to the bind port, output to a file ($BURST_ROUNDS paired runs per rate)"
echo
echo "| rate | ambrel share, median (worst) | socat sink share, median (worst) | runs with a loss: ambrel / socat | target | verdict |"
echo "|---|---|---|---|---|---|"
pct() { awk -v v="$1" 'BEGIN {printf "%.2f%%", v*100}'; }
for rate in 10000 50000 100000; do
  a=$(med "udp6.$rate.ambrel"); s=$(med "udp6.$rate.socat")
  aw=$(awk -v k="udp6.$rate.ambrel" '$1==k {print $2}' "$WORK/samples" | sort -g | head -1)
  sw=$(awk -v k="udp6.$rate.socat" '$1==k {print $2}' "$WORK/samples" | sort -g | head -1)
  al=$(awk -v k="udp6.$rate.ambrel" '$1==k && $2<1 {n++} END {print n+0}' "$WORK/samples")
  sl=$(awk -v k="udp6.$rate.socat" '$1==k && $2<1 {n++} END {print n+0}' "$WORK/samples")
  # A rate socat carried without a loss in every run must be carried the
  # same; a rate where socat loses too is beyond what this machine carries.
  v=$(awk -v al="$al" -v sl="$sl" 'BEGIN {
    if (al == 0) print "met"; else if (sl == 0) print "MISSED"; else print "n/a: socat loses too"}')
  echo "| $((rate / 1000))k/s | $(pct "$a") ($(pct "$aw")) | $(pct "$s") ($(pct "$sw")) | $al / $sl of $BURST_ROUNDS | no loss where socat loses none | $v |"
done
echo
echo "One-shot medians (ms), TCP then UDP:"
for proto in tcp udp; do
  for key in v0 nc socat true; do
    m=$(med "$proto.$key")
    label=$key; [ "$key" = v0 ] && label=ambrel
    printf '  %-4s %-7s %6.2f %s\n' "$proto" "$label" "$m" "$(awk -v m="$m" 'BEGIN {s=""; for (i=0; i<m*10 && i<80; i++) s=s "#"; print s}')"
  done
done
