#!/usr/bin/env bash
# Measures the release build of ambrel against its physical floor: the least
# C programs that do the same job (bench/floor/, built here with the system
# cc), measured in the same run, on 127.0.0.1 only. Every row prints the
# tool's figure, the floor's (or nc's), the ratio and whether the target is
# met. Counts (instructions, system calls, page faults) are what to trust on
# a shared machine; wall times come from alternating runs and stay noisy.
#
#   bash bench/run.sh [quick] [oneshot] [payload] [peers] [udp] [storm] [reply] [script] [wait] [drain] [json] [file] [end] [startup] [rate]
#
# No row named: all of them (about 6 minutes on two busy cores). quick: fewer
# rounds and runs, for iterating; its verdicts are indicative only.
# Environment: AMBREL measure this binary instead of building one,
# AMBREL_BENCH_OUT helpers, raw samples and diagnostics (build/bench),
# ROUNDS alternating rounds of the wall-time rows (300, quick 60),
# PEER_RUNS alternating runs of each program in the peers row (5, quick 1).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

QUICK=0
ROWS=()
for arg in "$@"; do
  case "$arg" in
    quick) QUICK=1 ;;
    oneshot | payload | peers | udp | storm | reply | script | wait | drain | json | file | end | startup | rate) ROWS+=("$arg") ;;
    *) echo "usage: bash bench/run.sh [quick] [oneshot] [payload] [peers] [udp] [storm] [reply] [script] [wait] [drain] [json] [file] [end] [startup] [rate]" >&2; exit 2 ;;
  esac
done
((${#ROWS[@]})) || ROWS=(oneshot payload peers udp storm reply script wait drain json file end startup rate)
want() { [[ " ${ROWS[*]} " == *" $1 "* ]]; }

if ((QUICK)); then
  ROUNDS=${ROUNDS:-60} END_RUNS=10 FILE_ROUNDS=3 COUNT_RUNS=1 PEER_RUNS=${PEER_RUNS:-1} PACED_RUNS=1 BURST_RUNS=2 STORM_RUNS=3 SCRIPT_RUNS=3 TOP_RUNS=3 DRAIN_RUNS=3 RATE_RUNS=2
  RATES=(10000 150000)
else
  ROUNDS=${ROUNDS:-300} END_RUNS=40 FILE_ROUNDS=9 COUNT_RUNS=3 PEER_RUNS=${PEER_RUNS:-5} PACED_RUNS=5 BURST_RUNS=10 STORM_RUNS=10 SCRIPT_RUNS=5 TOP_RUNS=20 DRAIN_RUNS=8 RATE_RUNS=5
  RATES=(10000 50000 100000 150000)
fi
WARMUP=10

# ---- build ---------------------------------------------------------------------
bash scripts/setup.sh bench
# The meter and the peer (which shares the tests' support) come from the
# release build; the tool too, unless AMBREL names another.
cmake --preset release >/dev/null
cmake --build --preset release --target bench_tools >/dev/null
if [ -z "${AMBREL:-}" ]; then
  cmake --build --preset release --target ambrel >/dev/null
  AMBREL=$ROOT/build/release/ambrel
fi
AMBREL=$(realpath "$AMBREL")
OUT=${AMBREL_BENCH_OUT:-$ROOT/build/bench}
DIAG=$OUT/diag
mkdir -p "$OUT" "$DIAG"
for f in oneshot tcp_poll tcp_threads udp_mmsg drain sendfile udp_rounds; do
  cc -O2 -std=c11 -Wall -Wextra -Wpedantic -pthread "bench/floor/$f.c" -o "$OUT/floor-$f"
done
FLOOR=$OUT/floor-oneshot
METER=$ROOT/build/release/bench/meter
VALGRIND=$(command -v valgrind)
PEER=$ROOT/build/release/bench/benchpeer

WORK=$(mktemp -d)
# Receivers' output goes to memory: a burst of 1400-byte reports is large.
SHM=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK" "$SHM"
}
trap cleanup EXIT

# Long-lived destinations: a measured command is only the sender.
TS=$("$PEER" free-port tcp)
US=$("$PEER" free-port udp)
"$PEER" sink tcp "$TS" 3600 & PIDS+=($!)
"$PEER" sink udp "$US" 3600 & PIDS+=($!)
"$PEER" wait-bound tcp "$TS" 5000
"$PEER" wait-bound udp "$US" 5000

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
# The tool's source: the commit, marked when src/ differs from it.
TOOL_REV=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo '?')
[ -z "$(git -C "$ROOT" status --porcelain -- src CMakeLists.txt 2>/dev/null)" ] || TOOL_REV="$TOOL_REV + changes in src"
TABLE=$WORK/table.md
: >"$TABLE"
emit() { echo "$*" >>"$TABLE"; }

# ---- statistics ----------------------------------------------------------------
median() { sort -g | awk '{a[NR]=$1} END {if (NR==0) {print "nan"; exit}
  if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
# Field f of the lines of name in a paired-samples file.
col() { awk -v n="$2" -v f="$3" '$1==n {print $f}' "$1"; }
# Median over rounds of a's field f over b's in the same round.
pratio() {
  awk -v a="$2" -v b="$3" -v f="$4" '$1==a {x[$2]=$f} $1==b {y[$2]=$f}
    END {for (r in x) if (r in y && y[r] > 0) print x[r]/y[r]}' "$1" | median
}
div() { awk -v a="$1" -v b="$2" 'BEGIN {if (a=="nan" || b=="nan" || b==0) print "nan"; else print a/b}'; }
fmt() { awk -v v="$1" -v d="${2:-2}" 'BEGIN {if (v=="nan" || v=="") print "-"; else printf "%.*f", d, v}'; }
kilo() { awk -v v="$1" 'BEGIN {if (v=="nan") print "-"; else printf "%.1fk", v/1000}'; }
pct() { awk -v v="$1" 'BEGIN {if (v=="nan" || v=="") print "-"; else printf "%.2f %%", v*100}'; }
le() { awk -v v="$1" -v lim="$2" 'BEGIN {print (v != "nan" && v <= lim) ? "met" : "**not met**"}'; }
ge() { awk -v v="$1" -v lim="$2" 'BEGIN {print (v != "nan" && v >= lim) ? "met" : "**not met**"}'; }
kv() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p"; }  # value of key=value on stdin

# ---- deterministic counts ------------------------------------------------------
# Instructions in user space, whole process, all threads (callgrind).
cg_run() {  # $1 output file, then the command
  valgrind --tool=callgrind --callgrind-out-file="$1" "${@:2}" </dev/null >/dev/null 2>&1 || true
  awk '/^summary:/ {print $2}' "$1"
}
# Median of COUNT_RUNS instruction counts; the first run's profile is kept.
instructions() {  # $1 diag name, then the command
  local name=$1 i
  shift
  for ((i = 0; i < COUNT_RUNS; i++)); do
    cg_run "$WORK/cg.$i" "$@"
  done | median
  cp "$WORK/cg.0" "$DIAG/$name.callgrind"
  callgrind_annotate --threshold=100 "$DIAG/$name.callgrind" >"$DIAG/$name.self.txt" 2>/dev/null || true
  callgrind_annotate --threshold=100 --inclusive=yes "$DIAG/$name.callgrind" >"$DIAG/$name.inclusive.txt" 2>/dev/null || true
}
# System calls of all threads (strace -f -c); the first run's table and full
# trace are kept.
syscalls() {  # $1 diag name, then the command
  local name=$1 i
  shift
  for ((i = 0; i < COUNT_RUNS; i++)); do
    strace -f -c -o "$WORK/st.$i" "$@" </dev/null >/dev/null 2>&1 || true
    awk '$NF=="total" {print $4}' "$WORK/st.$i"
  done | median
  cp "$WORK/st.0" "$DIAG/$name.strace-c.txt"
  strace -f -o "$DIAG/$name.strace.txt" "$@" </dev/null >/dev/null 2>&1 || true
}
# Side by side: calls per system call name, tool and floor, and the difference.
syscall_diff() {  # $1 tool table, $2 floor table, $3 output
  awk 'FNR==1 {file++} $NF!="total" && $4 ~ /^[0-9]+$/ {n[$NF, file]=$4; names[$NF]=1}
    END {printf "%-20s %6s %6s %6s\n", "syscall", "tool", "floor", "diff"
      for (s in names) printf "%-20s %6d %6d %+6d\n", s, n[s,1], n[s,2], n[s,1]-n[s,2]}' \
    "$1" "$2" | (read -r head; echo "$head"; sort -k4,4gr) >"$3"
}
# Inclusive instructions of the phases of a run, from its profile.
phases() {  # $1 diag name
  local f=$DIAG/$1.inclusive.txt
  awk '
    function grab(label, re) {for (i = 1; i <= n; i++) if (line[i] ~ re) {v = line[i]; gsub(/[ ,].*/, "", v); gsub(/,/, "", v); printf "%-46s %9s\n", label, v; return}
      printf "%-46s %9s\n", label, "-"}
    {gsub(/^ +/, ""); line[++n] = $0; gsub(/,/, "", line[n])}
    END {
      grab("total", "PROGRAM TOTALS")
      grab("ld.so start-up (_dl_start)", ":_dl_start ")
      grab("lazy binding (_dl_runtime_resolve*)", ":_dl_runtime_resolve")
      grab("main", ":main ")
      grab("  locale at start-up (setlocale)", ":setlocale ")
      grab("  options and run step (TAmbrel::RunStep)", "TAmbrel::RunStep")
      grab("  send (TClient::SendTcp / SendUdp)", "TClient::Send(Tcp|Udp)")
      grab("  end of run (TAmbrel::~TAmbrel)", "TAmbrel::~TAmbrel")
      grab("serving thread (start_thread)", ":start_thread ")
      grab("exit handlers (__run_exit_handlers)", ":__run_exit_handlers ")
    }' "$f" >"$DIAG/$1.phases.txt"
}

# Self instructions per function, tool against floor, largest differences
# first (the binaries' own paths dropped so that library functions pair up).
cg_diff() {  # $1 tool profile, $2 floor profile, $3 output
  for f in "$1" "$2"; do
    callgrind_annotate --threshold=100 "$f" 2>/dev/null |
      awk '/^ *[0-9,]+ +\( *[0-9.]+%\)/ && !/PROGRAM TOTALS/ {v=$1; gsub(/,/, "", v)
        sub(/^ *[0-9,]+ +\( *[0-9.]+%\) +/, ""); sub(/ \[\/work\/[^]]*\]$/, ""); sub(/ \[[^]]*\/(build|bench)\/[^]]*\]$/, ""); print v "\t" $0}'
    echo "=="
  done | awk -F'\t' '$0=="==" {file++; next} {n[$2, file+1]+=$1; names[$2]=1}
    END {for (k in names) {d = n[k,1]-n[k,2]; printf "%+10d %10d %10d  %s\n", d, n[k,1], n[k,2], k}}' |
    sort -k1,1gr | (echo "      diff       tool      floor  function (self instructions)"; cat) >"$3"
}
# Resident KiB per mapping of a run in its wait, tool and floor side by side.
rss_map() {  # $1 output, $2 tool command (with -w), $3 floor command
  local out=$1 who pid cmd
  : >"$WORK/map"
  for who in tool floor; do
    if [ "$who" = tool ]; then cmd=$2; else cmd=$3; fi
    eval "exec $cmd" </dev/null >/dev/null 2>&1 &
    pid=$!
    sleep 0.3
    awk -v w="$who" '/^[0-9a-f]+-[0-9a-f]+ / {name=$6; if (name == "") name="[anon]"; else if (name ~ /\/(ambrel|floor-oneshot)$/) name="(the program)"
        key=name " " $2} /^Rss:/ {print w "\t" key "\t" $2}' "/proc/$pid/smaps" >>"$WORK/map" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  awk -F'\t' '{v[$2, $1]+=$3; k[$2]=1; t[$1]+=$3} END {
      for (x in k) printf "%-70s %6d %6d %+6d\n", x, v[x,"tool"], v[x,"floor"], v[x,"tool"]-v[x,"floor"]
      printf "%-70s %6d %6d %+6d\n", "~total", t["tool"], t["floor"], t["tool"]-t["floor"]}' "$WORK/map" |
    sort -k1,1 | (printf "%-70s %6s %6s %6s\n" "mapping (KiB resident during a wait)" tool floor diff; cat) >"$out"
}

# Page faults by the mapping they hit and the code that hit it (perf), tool
# and floor side by side; skipped where perf cannot count page faults.
fault_map() {  # $1 output, $2 tool command, $3 floor command
  local out=$1 who cmd
  : >"$WORK/faults"
  for who in tool floor; do
    if [ "$who" = tool ]; then cmd=$2; else cmd=$3; fi
    if ! eval "perf record -q -e page-faults -c 1 -d -o $WORK/pf.data $cmd" </dev/null >/dev/null 2>&1; then
      echo "perf could not count page faults here" >"$out"
      return
    fi
    perf script -i "$WORK/pf.data" -F addr,ip,sym,dso 2>/dev/null |
      sed -E 's/^ *[0-9a-f]+ .*\(([^)]*)\) +[0-9a-f]+ .*\(([^)]*)\)$/\1 \2/' |
      awk -v w="$who" '{d=$1; sub(/.*\//, "", d); c=$2; sub(/.*\//, "", c)
        if (d ~ /^(ambrel|floor-oneshot)$/) d="(the program)"; if (c ~ /^(ambrel|floor-oneshot)$/) c="(the program)"
        print w "\t" d " <= code in " c}' >>"$WORK/faults"
  done
  awk -F'\t' '{v[$2, $1]++; k[$2]=1; t[$1]++} END {
      for (x in k) printf "%-60s %6d %6d %+6d\n", x, v[x,"tool"], v[x,"floor"], v[x,"tool"]-v[x,"floor"]
      printf "%-60s %6d %6d %+6d\n", "~total", t["tool"], t["floor"], t["tool"]-t["floor"]}' "$WORK/faults" |
    sort -k1,1 | (printf "%-60s %6s %6s %6s\n" "page faults in mapping <= by code in" tool floor diff; cat) >"$out"
}

# Prints the output of a command with port numbers in parentheses blanked.
shape() { "$@" </dev/null 2>/dev/null | sed 's/^\(TCP\|UDP\) ([0-9]*)/\1 (P)/'; }

echo "ambrel: $AMBREL"
echo "floors, helpers and diagnostics: $OUT"

# ---- 1. one-shot "hello" ----------------------------------------------------------
if want oneshot; then
  emit "### 1. One-shot send of \"hello\", no wait"
  emit ""
  emit "| protocol | measure | ambrel | C floor | ratio | target | verdict |"
  emit "|---|---|---:|---:|---:|---|---|"
  for proto in tcp udp; do
    echo "== one-shot $proto"
    if [ "$proto" = tcp ]; then flag=-t dest=$TS; else flag=-u dest=$US; fi
    bp=$("$PEER" free-port "$proto")
    tool=("$AMBREL" "$flag" -a 127.0.0.1 -p "$dest" -d hello -b "$bp")
    floor=("$FLOOR" "$flag" -a 127.0.0.1 -p "$dest" -d hello -b "$bp")
    same=$([ "$(shape "${tool[@]}")" = "$(shape "${floor[@]}")" ] && echo same || echo DIFFERENT)
    ti=$(instructions "oneshot-$proto-ambrel" "${tool[@]}")
    fi=$(instructions "oneshot-$proto-floor" "${floor[@]}")
    phases "oneshot-$proto-ambrel"
    phases "oneshot-$proto-floor"
    ts=$(syscalls "oneshot-$proto-ambrel" "${tool[@]}")
    fs=$(syscalls "oneshot-$proto-floor" "${floor[@]}")
    syscall_diff "$DIAG/oneshot-$proto-ambrel.strace-c.txt" "$DIAG/oneshot-$proto-floor.strace-c.txt" \
      "$DIAG/oneshot-$proto-syscalls.txt"
    cg_diff "$DIAG/oneshot-$proto-ambrel.callgrind" "$DIAG/oneshot-$proto-floor.callgrind" \
      "$DIAG/oneshot-$proto-functions.txt"
    fault_map "$DIAG/oneshot-$proto-faults-by-mapping.txt" "$(printf '%q ' "${tool[@]}")" \
      "$(printf '%q ' "${floor[@]}")"
    rss_map "$DIAG/oneshot-$proto-rss-by-mapping.txt" "$(printf '%q ' "${tool[@]}") -w 600" \
      "$(printf '%q ' "${floor[@]}") -w 600"
    # What the locale read at start-up and the serving thread's own malloc
    # arena cost: the same run in the C locale, and with one arena.
    for variant in LANG=C GLIBC_TUNABLES=glibc.malloc.arena_max=1; do
      i=$(env "$variant" valgrind --tool=callgrind --callgrind-out-file="$WORK/v.cg" "${tool[@]}" </dev/null 2>&1 >/dev/null |
        sed -n 's/.*Collected : //p')
      env "$variant" strace -f -c -o "$WORK/v.st" "${tool[@]}" </dev/null >/dev/null 2>&1 || true
      echo "$variant: instructions $i, system calls $(awk '$NF=="total" {print $4}' "$WORK/v.st") (as measured: $ti, $ts)"
    done >"$DIAG/oneshot-$proto-variants.txt"
    s=$WORK/oneshot-$proto.samples
    "$METER" paired "$ROUNDS" "$WARMUP" :: ambrel "${tool[@]}" :: floor "${floor[@]}" >"$s"
    cp "$s" "$DIAG/oneshot-$proto.samples"
    awk '{$4 = $4 + $5} 1' "$s" >"$s.f"  # minor + major faults in field 4
    tf=$(col "$s.f" ambrel 4 | median) ff=$(col "$s.f" floor 4 | median)
    tr=$(col "$s" ambrel 6 | median) fr=$(col "$s" floor 6 | median)
    tw=$(col "$s" ambrel 3 | median) fw=$(col "$s" floor 3 | median)
    wr=$(pratio "$s" ambrel floor 3)
    P=${proto^^}
    q=$(div "$ti" "$fi"); emit "| $P | user instructions (callgrind) | $(kilo "$ti") | $(kilo "$fi") | $(fmt "$q") | ≤ 1.25 | $(le "$q" 1.25) |"
    q=$(div "$ts" "$fs"); emit "| $P | system calls (strace -f -c) | $ts | $fs | $(fmt "$q") | ≤ 1.20 | $(le "$q" 1.20) |"
    q=$(div "$tf" "$ff"); emit "| $P | page faults, minor + major | $tf | $ff | $(fmt "$q") | ≤ 1.20 | $(le "$q" 1.20) |"
    q=$(div "$tr" "$fr"); emit "| $P | peak RSS, KiB | $tr | $fr | $(fmt "$q") | ≤ 1.20 | $(le "$q" 1.20) |"
    emit "| $P | wall ms, median of $ROUNDS alternating rounds (ratio: median per round) | $(fmt "$tw") | $(fmt "$fw") | $(fmt "$wr") | ≤ 1.10 | $(le "$wr" 1.10) |"
    [ "$same" = same ] || emit "| $P | output bytes | | | | same as the floor's | **differ** |"
  done
  emit ""
fi

# ---- 2. payload sizes --------------------------------------------------------------
if want payload; then
  emit "### 2. Large payloads: 131000 bytes over TCP, 65507 over UDP (nc reads the same bytes from a file)"
  emit ""
  emit "| protocol | measure | ambrel | C floor | nc | ratio | target | verdict |"
  emit "|---|---|---:|---:|---:|---:|---|---|"
  for proto in tcp udp; do
    echo "== payload $proto"
    if [ "$proto" = tcp ]; then
      flag=-t dest=$TS size=131000 nc=(nc -N 127.0.0.1 "$TS")
    else
      flag=-u dest=$US size=65507 nc=(nc -u -w0 127.0.0.1 "$US")
    fi
    file=$WORK/payload-$proto
    awk -v n="$size" 'BEGIN {s = "abcdefghijklmnopqrstuvwxyz0123456789"
      while (length(o) < n) o = o s; printf "%s", substr(o, 1, n)}' >"$file"
    payload=$(cat "$file")
    bp=$("$PEER" free-port "$proto")
    tool=("$AMBREL" "$flag" -a 127.0.0.1 -p "$dest" -d "$payload" -b "$bp")
    floor=("$FLOOR" "$flag" -a 127.0.0.1 -p "$dest" -d "$payload" -b "$bp")
    ti=$(COUNT_RUNS=1 instructions "payload-$proto-ambrel" "${tool[@]}")
    fi=$(COUNT_RUNS=1 instructions "payload-$proto-floor" "${floor[@]}")
    s=$WORK/payload-$proto.samples
    "$METER" paired "$((ROUNDS / 3))" "$WARMUP" :: ambrel "${tool[@]}" :: floor "${floor[@]}" \
      :: nc "<$file" "$(command -v nc)" "${nc[@]:1}" >"$s"
    cp "$s" "$DIAG/payload-$proto.samples"
    awk '{$4 = $4 + $5} 1' "$s" >"$s.f"
    tf=$(col "$s.f" ambrel 4 | median) ff=$(col "$s.f" floor 4 | median) nf=$(col "$s.f" nc 4 | median)
    tr=$(col "$s" ambrel 6 | median) fr=$(col "$s" floor 6 | median) nr=$(col "$s" nc 6 | median)
    tw=$(col "$s" ambrel 3 | median) fw=$(col "$s" floor 3 | median) nw=$(col "$s" nc 3 | median)
    wr=$(pratio "$s" ambrel nc 3)
    extra=$(awk -v a="$tf" -v b="$ff" 'BEGIN {print a-b}')
    P=${proto^^}
    emit "| $P | page faults (ratio: ambrel minus floor) | $tf | $ff | $nf | +$extra | ≤ floor + 40 (one copy) | $(le "$extra" 40) |"
    emit "| $P | wall ms (ratio: ambrel over nc, median per round) | $(fmt "$tw") | $(fmt "$fw") | $(fmt "$nw") | $(fmt "$wr") | ≤ 1.00 x nc | $(le "$wr" 1.00) |"
    emit "| $P | peak RSS, KiB (ratio: over floor) | $tr | $fr | $nr | $(fmt "$(div "$tr" "$fr")") | | |"
    emit "| $P | user instructions (ratio: over floor) | $(kilo "$ti") | $(kilo "$fi") | | $(fmt "$(div "$ti" "$fi")") | | |"
  done
  emit ""
fi

# ---- 3. TCP peers ----------------------------------------------------------------------
# Two floors: the poll loop (one thread, as the tool) is the fair one; the
# thread per connection pays for thread creation and is shown beside it.
peer_bin() {  # $1 ambrel, poll or threads
  case "$1" in
    ambrel) echo "$AMBREL" ;;
    poll) echo "$OUT/floor-tcp_poll" ;;
    threads) echo "$OUT/floor-tcp_threads" ;;
  esac
}
if want peers; then
  emit "### 3. TCP peers during one wait (-w 3000), 16 bytes each, at most 256 connecting at once ($PEER_RUNS runs each, alternating)"
  emit ""
  emit "| peers | measure | ambrel | poll-loop floor (fair) | ratio | thread per connection | ratio | target | verdict |"
  emit "|---:|---|---:|---:|---:|---:|---:|---|---|"
  P3=$WORK/peers.txt
  : >"$P3"
  # Median over runs of ambrel's CPU per report over a floor's in the same run.
  peer_ratio() {  # $1 peers, $2 floor
    awk -v n="$1" -v f="$2" '$2==n {match($0, /cpu_us_per_report=[^ ]*/); v=substr($0, RSTART+18, RLENGTH-18)
        if ($1=="ambrel") a[$3]=v; else if ($1==f) b[$3]=v}
      END {for (r in a) if (r in b && b[r] > 0) print a[r]/b[r]}' "$P3" | median
  }
  # The measured program on CPU 0, the peers on CPU 1, as in the UDP rows:
  # unpinned, where the scheduler put each moved the figure by a third.
  for who in ambrel poll threads; do
    printf '#!/bin/sh\nexec taskset -c 0 %s "$@"\n' "$(peer_bin "$who")" >"$WORK/pinned-$who"
    chmod +x "$WORK/pinned-$who"
  done
  for n in 1000 3000; do
    echo "== $n TCP peers"
    for ((r = 0; r < PEER_RUNS; r++)); do
      if ((r % 2)); then order=(threads poll ambrel); else order=(ambrel poll threads); fi
      for who in "${order[@]}"; do
        bp=$("$PEER" free-port tcp)
        line=$(timeout 60 taskset -c 1 "$PEER" tcp-answers "$WORK/pinned-$who" "$bp" "$TS" "$n" 3000 2>/dev/null ||
          echo "reports=0 unique=0 dup=0 lost=$n cpu_us_per_report=nan exit=-1")
        echo "$who $n $r $line" >>"$P3"
      done
    done
    tc=$(awk -v n="$n" '$1=="ambrel" && $2==n' "$P3" | kv cpu_us_per_report | median)
    pc=$(awk -v n="$n" '$1=="poll" && $2==n' "$P3" | kv cpu_us_per_report | median)
    hc=$(awk -v n="$n" '$1=="threads" && $2==n' "$P3" | kv cpu_us_per_report | median)
    q=$(peer_ratio "$n" poll) qh=$(peer_ratio "$n" threads)
    counts=$(awk -v n="$n" '$1=="ambrel" && $2==n' "$P3" | while read -r l; do
      echo "$(kv reports <<<"$l")/$(kv unique <<<"$l")/$(kv dup <<<"$l")/$(kv lost <<<"$l")"; done | paste -sd' ')
    pcounts=$(awk -v n="$n" '$1=="poll" && $2==n' "$P3" | kv reports | paste -sd/)
    hcounts=$(awk -v n="$n" '$1=="threads" && $2==n' "$P3" | kv reports | paste -sd/)
    exact=$(awk -v n="$n" '$1=="ambrel" && $2==n {if ($0 !~ ("reports=" n " ") || $0 !~ ("unique=" n " ") ||
        $0 !~ / dup=0 / || $0 !~ / lost=0 / || $0 !~ /exit=0/) bad=1} END {print bad ? 0 : 1}' "$P3")
    v=met
    [ "$exact" = 1 ] || v="**not met**"
    emit "| $n | CPU µs per report, median (ratio: median per run) | $(fmt "$tc" 1) | $(fmt "$pc" 1) | $(fmt "$q") | $(fmt "$hc" 1) | $(fmt "$qh") | ≤ 1.10 | $(le "$q" 1.10) |"
    emit "| $n | reports / unique / twice / lost, each run (floors: reports) | $counts | $pcounts | | $hcounts | | every peer once | $v |"
  done
  cp "$P3" "$DIAG/peers.samples"
  # Where a connection's cost goes: 300 peers traced, and 300 peers under
  # callgrind, each against the same run with none.
  echo "== 300 TCP peers traced and profiled"
  declare -A per
  for who in ambrel poll threads; do
    bin=$(peer_bin "$who")
    printf '#!/bin/sh\nexec strace -f -c -o %s %s "$@"\n' "$DIAG/peers300-$who.strace-c.txt" "$bin" >"$WORK/traced"
    chmod +x "$WORK/traced"
    timeout 60 "$PEER" tcp-answers "$WORK/traced" "$("$PEER" free-port tcp)" "$TS" 300 3000 >/dev/null 2>&1 || true
    printf '#!/bin/sh\nexec %q --tool=callgrind --callgrind-out-file=%s %s "$@"\n' "$VALGRIND" "$WORK/p300.cg" "$bin" >"$WORK/profiled"
    chmod +x "$WORK/profiled"
    line=$(timeout 60 "$PEER" tcp-answers "$WORK/profiled" "$("$PEER" free-port tcp)" "$TS" 300 3000 2>/dev/null || true)
    # The same run with no peer: what the 300 reports add.
    cg_run "$WORK/p0.cg" "$bin" -t -a 127.0.0.1 -p "$TS" -d hello -b "$("$PEER" free-port tcp)" -w 1000 >/dev/null
    strace -f -c -o "$DIAG/peers0-$who.strace-c.txt" "$bin" -t -a 127.0.0.1 -p "$TS" -d hello \
      -b "$("$PEER" free-port tcp)" -w 1000 </dev/null >/dev/null 2>&1 || true
    per[$who]=$(awk -v a="$(awk '/^summary:/ {print $2}' "$WORK/p300.cg")" -v b="$(awk '/^summary:/ {print $2}' "$WORK/p0.cg")" \
      -v n="$(kv reports <<<"$line")" 'BEGIN {print (n > 0) ? (a-b)/n : "nan"}')
    cp "$WORK/p300.cg" "$DIAG/peers300-$who.callgrind"
  done
  syscall_diff "$DIAG/peers300-ambrel.strace-c.txt" "$DIAG/peers300-poll.strace-c.txt" "$DIAG/peers300-syscalls.txt"
  cg_diff "$DIAG/peers300-ambrel.callgrind" "$DIAG/peers300-poll.callgrind" "$DIAG/peers300-functions.txt"
  per_sys() {
    awk '$NF=="total" {t[FILENAME]=$4} END {n=0; for (f in t) n++; if (n < 2) print "nan"; else print (t[ARGV[1]] - t[ARGV[2]]) / 300}' \
      "$DIAG/peers300-$1.strace-c.txt" "$DIAG/peers0-$1.strace-c.txt" 2>/dev/null || echo nan
  }
  ts=$(per_sys ambrel) ps=$(per_sys poll) hs=$(per_sys threads)
  emit "| 300 | user instructions per report (callgrind) | $(fmt "${per[ambrel]}" 0) | $(fmt "${per[poll]}" 0) | $(fmt "$(div "${per[ambrel]}" "${per[poll]}")") | $(fmt "${per[threads]}" 0) | $(fmt "$(div "${per[ambrel]}" "${per[threads]}")") | | |"
  q=$(div "$ts" "$ps")
  emit "| 300 | system calls per report (strace -f -c) | $(fmt "$ts" 2) | $(fmt "$ps" 2) | $(fmt "$q") | $(fmt "$hs" 2) | $(fmt "$(div "$ts" "$hs")") | ≤ 1.20 | $(le "$q" 1.20) |"
  emit ""
fi

# ---- 4. UDP ------------------------------------------------------------------------------
# One receiver run under load: $1 who, $2 size, $3 count, $4 rate (0: burst),
# $5 wait ms, then an optional wrapper (valgrind). Prints meter's key=value line.
# UDP_PIPE=1: the receiver's stdout is a pipe (cat copies it to the file),
# so the tool's output writer runs; its CPU figure then includes cat.
udp_run() {
  local who=$1 size=$2 count=$3 rate=$4 wait=$5 bin port
  shift 5
  bin=$AMBREL
  [ "$who" = floor ] && bin=$OUT/floor-udp_mmsg  # ambrel-json: the tool with -j
  port=$("$PEER" free-port udp)
  local cmd=("$@" "$bin" -u -a 127.0.0.1 -p "$US" -d x -b "$port" -w "$wait")
  [ "$who" = ambrel-json ] && cmd+=(-j)
  [ "${UDP_PIPE:-0}" = 1 ] && cmd=(/bin/sh -c "$(printf '%q ' "${cmd[@]}")| cat")
  timeout 120 "$METER" udp-load "$port" "$size" "$count" "$rate" 0 1 "$SHM/rx.out" :: "${cmd[@]}" ||
    echo "sent=0 delivered=0 share=nan cpu_us_per_dgram=nan"
  rm -f "$SHM/rx.out"
}
if want udp; then
  U=$WORK/udp.txt
  : >"$U"
  echo "== UDP instructions per datagram (callgrind)"
  for who in ambrel floor; do
    udp_run "$who" 32 0 0 5000 "$VALGRIND" --tool=callgrind --callgrind-out-file="$WORK/u0.cg" >/dev/null
    i0=$(awk '/^summary:/ {print $2}' "$WORK/u0.cg")
    for size in 32 1400; do
      l1=$(udp_run "$who" "$size" 2000 0 5000 "$VALGRIND" --tool=callgrind --callgrind-out-file="$WORK/u1.cg")
      i1=$(awk '/^summary:/ {print $2}' "$WORK/u1.cg")
      d=$(kv delivered <<<"$l1")
      echo "$who ipd-$size $(awk -v a="$i1" -v b="$i0" -v d="$d" 'BEGIN {print (d > 0) ? (a-b)/d : "nan"}') $d" >>"$U"
      cp "$WORK/u1.cg" "$DIAG/udp2000x$size-$who.callgrind"
      callgrind_annotate --threshold=100 --inclusive=yes "$WORK/u1.cg" >"$DIAG/udp2000x$size-$who.inclusive.txt" 2>/dev/null || true
    done
  done
  for size in 32 1400; do
    cg_diff "$DIAG/udp2000x$size-ambrel.callgrind" "$DIAG/udp2000x$size-floor.callgrind" "$DIAG/udp2000x$size-functions.txt"
  done
  echo "== UDP burst: 200000 x 32 bytes, sendmmsg"
  for ((r = 0; r < BURST_RUNS; r++)); do
    if ((r % 2)); then order=(floor ambrel); else order=(ambrel floor); fi
    for who in "${order[@]}"; do
      echo "$who burst $r $(udp_run "$who" 32 200000 0 2500)" >>"$U"
      echo "$who burst-pipe $r $(UDP_PIPE=1 udp_run "$who" 32 200000 0 2500)" >>"$U"
    done
  done
  echo "== UDP 150k/s x 32 bytes, $TOP_RUNS runs, to a file and to a pipe"
  for ((r = 0; r < TOP_RUNS; r++)); do
    if ((r % 2)); then order=(floor ambrel); else order=(ambrel floor); fi
    for who in "${order[@]}"; do
      echo "$who top-file $r $(udp_run "$who" 32 150000 150000 1600)" >>"$U"
      echo "$who top-pipe $r $(UDP_PIPE=1 udp_run "$who" 32 150000 150000 1600)" >>"$U"
    done
  done
  for size in 32 1400; do
    for rate in "${RATES[@]}"; do
      echo "== UDP paced: $rate a second, $size bytes, 1 s"
      for ((r = 0; r < PACED_RUNS; r++)); do
        if ((r % 2)); then order=(floor ambrel); else order=(ambrel floor); fi
        for who in "${order[@]}"; do
          echo "$who paced-$size-$rate $r $(udp_run "$who" "$size" "$rate" "$rate" 1600)" >>"$U"
        done
      done
    done
  done
  cp "$U" "$DIAG/udp.samples"

  sel() { awk -v w="$1" -v k="$2" '$1==w && $2==k' "$U"; }
  emit "### 4. UDP answers: receiver pinned to CPU 0, sender to CPU 1, output to a file in memory"
  emit ""
  emit "| load | measure | ambrel | floor (recvmmsg) | ratio | target | verdict |"
  emit "|---|---|---:|---:|---:|---|---|"
  for size in 32 1400; do
    ta=$(awk -v k="ipd-$size" '$1=="ambrel" && $2==k {print $3}' "$U") fa=$(awk -v k="ipd-$size" '$1=="floor" && $2==k {print $3}' "$U")
    if [ "$size" = 32 ]; then tgt="≤ 2500" v=$(le "$ta" 2500); else tgt="" v=""; fi
    emit "| 2000 x $size bytes queued at once, under callgrind | user instructions per reported datagram | $(fmt "$ta" 0) | $(fmt "$fa" 0) | $(fmt "$(div "$ta" "$fa")") | $tgt | $v |"
  done
  for k in burst burst-pipe; do
    ts=$(sel ambrel "$k" | kv share | median) fs=$(sel floor "$k" | kv share | median)
    tw=$(sel ambrel "$k" | kv share | sort -g | head -1) fw=$(sel floor "$k" | kv share | sort -g | head -1)
    tc=$(sel ambrel "$k" | kv cpu_us_per_dgram | median) fc=$(sel floor "$k" | kv cpu_us_per_dgram | median)
    # Judged round by round: where the floor got 98 % or more in a round,
    # the tool must have got 95 % in the same round.
    v=$(awk -v k="$k" '$2==k {match($0, /share=[^ ]*/); v=substr($0, RSTART+6, RLENGTH-6)
        if ($1=="ambrel") a[$3]=v; else f[$3]=v}
      END {n=0; bad=0; for (r in a) if (r in f && f[r] >= 0.98) {n++; if (a[r] < 0.95) bad++}
        if (n == 0) print "n/a: floor under 98 % in every round"
        else if (bad) printf "**not met** in %d of %d\n", bad, n; else printf "met in %d of %d\n", n, n}' "$U")
    out="a file"; [ "$k" = burst-pipe ] && out="a pipe (output writer; CPU includes cat)"
    emit "| burst of 200000 x 32 bytes (sendmmsg), output to $out, $BURST_RUNS runs | share reported, median (worst) | $(pct "$ts") ($(pct "$tw")) | $(pct "$fs") ($(pct "$fw")) | | ≥ 95 % in every round where the floor ≥ 98 % | $v |"
    emit "| | CPU µs per reported datagram | $(fmt "$tc") | $(fmt "$fc") | $(fmt "$(div "$tc" "$fc")") | | |"
  done
  for k in top-file top-pipe; do
    tl=$(sel ambrel "$k" | kv share | awk '$1 < 1 {n++} END {print n+0}')
    fl=$(sel floor "$k" | kv share | awk '$1 < 1 {n++} END {print n+0}')
    tw=$(sel ambrel "$k" | kv share | sort -g | head -1) fw=$(sel floor "$k" | kv share | sort -g | head -1)
    v=$([ "$tl" = 0 ] && [ "$tw" != nan ] && echo met || echo "**not met**")
    out="a file"; [ "$k" = top-pipe ] && out="a pipe"
    emit "| 150k/s x 32 bytes, 1 s, output to $out, $TOP_RUNS runs | runs with a loss (share reported, worst) | $tl of $TOP_RUNS ($(pct "$tw")) | $fl of $TOP_RUNS ($(pct "$fw")) | | no loss in $TOP_RUNS of $TOP_RUNS | $v |"
  done
  for size in 32 1400; do
    for rate in "${RATES[@]}"; do
      k=paced-$size-$rate
      ts=$(sel ambrel "$k" | kv share | median) fs=$(sel floor "$k" | kv share | median)
      tl=$(sel ambrel "$k" | kv share | awk '$1 < 1 {n++} END {print n+0}')
      fl=$(sel floor "$k" | kv share | awk '$1 < 1 {n++} END {print n+0}')
      tw=$(sel ambrel "$k" | kv share | sort -g | head -1)
      tc=$(sel ambrel "$k" | kv cpu_us_per_dgram | median) fc=$(sel floor "$k" | kv cpu_us_per_dgram | median)
      q=$(awk -v k="$k" '$2==k {match($0, /cpu_us_per_dgram=[^ ]*/); v=substr($0, RSTART+17, RLENGTH-17)
          if ($1=="ambrel") a[$3]=v; else f[$3]=v}
        END {for (r in a) if (r in f && f[r] > 0) print a[r]/f[r]}' "$U" | median)
      load="$((rate / 1000))k/s x $size bytes, 1 s, $PACED_RUNS runs"
      if [ "$size" = 32 ]; then
        v=$([ "$tl" = 0 ] && [ "$tw" != nan ] && echo met || echo "**not met**")
        emit "| $load | runs with a loss (share reported, worst) | $tl of $PACED_RUNS ($(pct "$tw")) | $fl of $PACED_RUNS | | no loss in $PACED_RUNS of $PACED_RUNS | $v |"
        emit "| | CPU µs per reported datagram | $(fmt "$tc") | $(fmt "$fc") | $(fmt "$q") | | |"
      else
        emit "| $load | CPU µs per reported datagram | $(fmt "$tc") | $(fmt "$fc") | $(fmt "$q") | ≤ 1.20 | $(le "$q" 1.20) |"
        emit "| | runs with a loss (share reported, median) | $tl of $PACED_RUNS ($(pct "$ts")) | $fl of $PACED_RUNS ($(pct "$fs")) | | | |"
      fi
    done
  done
  emit ""
fi

# ---- 5. a storm at the end of the wait ---------------------------------------------------
# Run alone, then beside two busy loops (load 2 on top of whatever runs):
# the end of a run is what a busy machine stretches most.
busy_loops() {  # starts two, their PIDs in BUSY
  BUSY=()
  for _ in 1 2; do
    sh -c 'while :; do :; done' &
    BUSY+=($!)
    PIDS+=($!)
  done
}
end_busy_loops() {  # stops them, and keeps the clean-up from their PIDs
  local p q kept=()
  for p in "${BUSY[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  for q in "${PIDS[@]}"; do [[ " ${BUSY[*]} " == *" $q "* ]] || kept+=("$q"); done
  PIDS=("${kept[@]}")
  BUSY=()
}
if want storm; then
  emit "### 5. A storm of TCP peers at the end of a wait (-w 1500): 10k a second from 300 ms before its end, every other one silent ($STORM_RUNS runs each, alone and beside two busy loops)"
  emit ""
  emit "| load | measure | ambrel, each run | median | worst | target | verdict |"
  emit "|---|---|---|---:|---:|---|---|"
  for load in alone busy; do
    S5=$WORK/storm-$load.txt
    : >"$S5"
    echo "== storm ($load)"
    [ "$load" = busy ] && busy_loops
    for ((r = 0; r < STORM_RUNS; r++)); do
      timeout 60 "$PEER" tcp-storm "$AMBREL" "$("$PEER" free-port tcp)" "$TS" 10000 1500 2>/dev/null >>"$S5" ||
        echo "connections=0 owed=0 lost=nan late_ms=nan exit=-1" >>"$S5"
    done
    [ "$load" = busy ] && end_busy_loops
    label="alone"
    [ "$load" = busy ] && label="two busy loops beside"
    lost=$(kv lost <"$S5" | paste -sd' ') owed=$(kv owed <"$S5" | median)
    lw=$(kv lost <"$S5" | sort -g | tail -1)
    v=$(awk '{match($0, /lost=[^ ]*/); if (substr($0, RSTART+5, RLENGTH-5) != "0" || $0 !~ /exit=0/) bad=1}
      END {print bad ? "**not met**" : "met"}' "$S5")
    emit "| $label | answers lost of those sent 100 ms or more before the end (median $(fmt "$owed" 0) owed) | $lost | $(kv lost <"$S5" | median) | $lw | 0 | $v |"
    lm=$(kv late_ms <"$S5" | median) lx=$(kv late_ms <"$S5" | sort -g | tail -1)
    emit "| $label | end of the run after the end of the wait, ms (at most) | $(kv late_ms <"$S5" | awk '{printf "%.0f ", $1}') | $(fmt "$lm" 1) | $(fmt "$lx" 1) | ≤ 50 worst case | $(le "$lx" 50) |"
    cp "$S5" "$DIAG/storm-$load.samples"
  done
  emit ""
fi

# ---- 6. -r when no reply comes ---------------------------------------------------------
if want reply; then
  emit "### 6. -r when no reply comes: one-shot \"hello\" with -w 100 to a silent peer, with and without -r"
  emit ""
  emit "| protocol | measure | with -r | without | ratio | target | verdict |"
  emit "|---|---|---:|---:|---:|---|---|"
  for proto in tcp udp; do
    echo "== reply $proto"
    if [ "$proto" = tcp ]; then flag=-t dest=$TS; else flag=-u dest=$US; fi
    bp=$("$PEER" free-port "$proto")
    plain=("$AMBREL" "$flag" -a 127.0.0.1 -p "$dest" -d hello -b "$bp" -w 100)
    ri=$(instructions "reply-$proto-with" "${plain[@]}" -r)
    pi=$(instructions "reply-$proto-without" "${plain[@]}")
    rs=$(syscalls "reply-$proto-with" "${plain[@]}" -r)
    ps=$(syscalls "reply-$proto-without" "${plain[@]}")
    syscall_diff "$DIAG/reply-$proto-with.strace-c.txt" "$DIAG/reply-$proto-without.strace-c.txt" \
      "$DIAG/reply-$proto-syscalls.txt"
    P=${proto^^}
    q=$(div "$ri" "$pi"); emit "| $P | user instructions (callgrind) | $(kilo "$ri") | $(kilo "$pi") | $(fmt "$q") | ≤ 1.05 | $(le "$q" 1.05) |"
    q=$(div "$rs" "$ps"); emit "| $P | system calls (strace -f -c) | $rs | $ps | $(fmt "$q") | ≤ 1.05 | $(le "$q" 1.05) |"
  done
  emit ""
fi

# ---- 7. scripts: -e and -c ----------------------------------------------------------
# What -e 1 saves against a peer that answers at once, and what -c 500 takes
# against a port whose SYNs are dropped (a listener with a full accept
# queue). The floor of both: the same send with no wait, to a sink.
if want script; then
  emit "### 7. Scripts: -e 1 -w 5000 against a peer that answers at once; -c 500 against dropped SYNs ($SCRIPT_RUNS alternating rounds)"
  emit ""
  emit "| run | wall ms, median | floor: no wait, ms | over the floor, ms | target | verdict |"
  emit "|---|---:|---:|---:|---|---|"
  echo "== script"
  AP=$("$PEER" free-port udp) BP=$("$PEER" free-port udp) DP=$("$PEER" free-port tcp)
  "$PEER" answer-bind "$AP" "$BP" 600 & PIDS+=($!)
  "$PEER" syn-drop "$DP" 600 & PIDS+=($!)
  "$PEER" wait-bound udp "$AP" 5000
  "$PEER" wait-bound tcp "$DP" 5000
  s=$WORK/script.samples
  udp=("$AMBREL" -u -a 127.0.0.1 -p "$AP" -d hello -b "$BP")
  "$METER" paired "$SCRIPT_RUNS" 1 :: expect "${udp[@]}" -w 5000 -e 1 :: wait "${udp[@]}" -w 5000 \
    :: nowait "${udp[@]}" :: connect "$AMBREL" -c 500 -a 127.0.0.1 -p "$DP" -d hello -b "$BP" \
    :: tcpfloor "$AMBREL" -a 127.0.0.1 -p "$TS" -d hello -b "$BP" >"$s"
  cp "$s" "$DIAG/script.samples"
  ew=$(col "$s" expect 3 | median) ww=$(col "$s" wait 3 | median) nw=$(col "$s" nowait 3 | median)
  cw=$(col "$s" connect 3 | median) tw=$(col "$s" tcpfloor 3 | median)
  ed=$(awk -v e="$ew" -v n="$nw" 'BEGIN {print e - n}')
  wd=$(awk -v e="$ww" -v n="$nw" 'BEGIN {print e - n}')
  cd=$(awk -v e="$cw" -v n="$tw" 'BEGIN {print e - n}')
  retries=$(cat /proc/sys/net/ipv4/tcp_syn_retries 2>/dev/null || echo 6)
  emit "| UDP -e 1 -w 5000, answered at once | $(fmt "$ew" 1) | $(fmt "$nw" 1) | $(fmt "$ed" 1) | ≤ 50 over the floor | $(le "$ed" 50) |"
  emit "| UDP -w 5000, same peer, no -e | $(fmt "$ww" 1) | $(fmt "$nw" 1) | $(fmt "$wd" 1) | | |"
  emit "| TCP -c 500, SYNs dropped | $(fmt "$cw" 1) | $(fmt "$tw" 1) | $(fmt "$cd" 1) | ≤ 1000 in all | $(le "$cw" 1000) |"
  emit "| TCP, SYNs dropped, no -c | about $(((1 << (retries + 1)) - 1)) s (tcp_syn_retries=$retries), not measured | | | | |"
  emit ""
fi

# ---- 8. the waiting run -------------------------------------------------------------
# The one-shot "hello" with -w 100 to a silent peer, against the floor with
# the same wait: what a run that waits and gets no answer costs beyond the
# wait itself (the serving thread, the stop, the output writer, interrupts).
if want wait; then
  emit "### 8. The waiting run: one-shot \"hello\" with -w 100 to a silent peer, no answer"
  emit ""
  emit "| protocol | measure | ambrel | C floor | ratio | target | verdict |"
  emit "|---|---|---:|---:|---:|---|---|"
  for proto in tcp udp; do
    echo "== wait $proto"
    if [ "$proto" = tcp ]; then flag=-t dest=$TS; else flag=-u dest=$US; fi
    bp=$("$PEER" free-port "$proto")
    tool=("$AMBREL" "$flag" -a 127.0.0.1 -p "$dest" -d hello -b "$bp" -w 100)
    floor=("$FLOOR" "$flag" -a 127.0.0.1 -p "$dest" -d hello -b "$bp" -w 100)
    same=$([ "$(shape "${tool[@]}")" = "$(shape "${floor[@]}")" ] && echo same || echo DIFFERENT)
    ti=$(instructions "wait-$proto-ambrel" "${tool[@]}")
    fi=$(instructions "wait-$proto-floor" "${floor[@]}")
    ts=$(syscalls "wait-$proto-ambrel" "${tool[@]}")
    fs=$(syscalls "wait-$proto-floor" "${floor[@]}")
    syscall_diff "$DIAG/wait-$proto-ambrel.strace-c.txt" "$DIAG/wait-$proto-floor.strace-c.txt" \
      "$DIAG/wait-$proto-syscalls.txt"
    cg_diff "$DIAG/wait-$proto-ambrel.callgrind" "$DIAG/wait-$proto-floor.callgrind" \
      "$DIAG/wait-$proto-functions.txt"
    P=${proto^^}
    q=$(div "$ti" "$fi"); emit "| $P | user instructions (callgrind) | $(kilo "$ti") | $(kilo "$fi") | $(fmt "$q") | ≤ 1.25 | $(le "$q" 1.25) |"
    q=$(div "$ts" "$fs"); emit "| $P | system calls (strace -f -c) | $ts | $fs | $(fmt "$q") | ≤ 1.20 | $(le "$q" 1.20) |"
    [ "$same" = same ] || emit "| $P | output bytes | | | | same as the floor's | **differ** |"
  done
  emit ""
fi

# ---- 9. large datagrams at the end of a wait ----------------------------------------
# 65507-byte datagrams as fast as the sender goes in the last 100 ms of a
# wait: the run reports each with 256 KiB of text, more than a pipe takes
# meanwhile, and ends once the answers still queued are written. Its stdout
# is read as fast as it comes; the floor writes the bytes read after the end
# of the wait to the same reader, from memory, at once. The run also still
# has to make the text of the datagrams queued at the stop (as many as its
# receive buffer holds, 126 here): hence 1.5 times the floor.
if want drain; then
  emit "### 9. 65507-byte datagrams as fast as they go in the last 100 ms of a wait (-w 1500): the end of the run after the wait, against a floor that writes the same bytes ($DRAIN_RUNS runs)"
  emit ""
  emit "| measure | ambrel | floor | ratio | target | verdict |"
  emit "|---|---:|---:|---:|---|---|"
  S8=$WORK/drain.txt
  : >"$S8"
  echo "== drain"
  for ((r = 0; r < DRAIN_RUNS; r++)); do
    t=$(timeout 60 "$PEER" udp-drain "$AMBREL" "$("$PEER" free-port udp)" "$US" 1500 100 "$SHM/tail" 2>/dev/null ||
      echo "reports=0 late_ms=nan exit=-1")
    f=$(timeout 60 "$PEER" replay "$OUT/floor-drain" "$SHM/tail" 2>/dev/null || echo "ms=nan exit=-1")
    echo "$t $(sed 's/\([a-z_]*\)=/floor_\1=/g' <<<"$f")" >>"$S8"
  done
  rm -f "$SHM/tail"
  cp "$S8" "$DIAG/drain.samples"
  tl=$(kv late_ms <"$S8" | median) fl=$(kv floor_ms <"$S8" | median)
  tx=$(kv late_ms <"$S8" | sort -g | tail -1) fx=$(kv floor_ms <"$S8" | sort -g | tail -1)
  q=$(awk '{match($0, / late_ms=[^ ]*/); a=substr($0, RSTART+9, RLENGTH-9); match($0, /floor_ms=[^ ]*/); b=substr($0, RSTART+9, RLENGTH-9)
      if (b > 0) print a/b}' "$S8" | median)
  v=$(le "$q" 1.50)
  grep -q 'exit=-1' "$S8" && v="**not met** (a run failed)"
  emit "| end of the run after the end of the wait, ms, median (worst); ratio: median per run | $(fmt "$tl" 1) ($(fmt "$tx" 1)) | $(fmt "$fl" 1) ($(fmt "$fx" 1)) | $(fmt "$q") | ≤ 1.50 | $v |"
  mb=$(kv tail_bytes <"$S8" | median)
  emit "| output read after the end of the wait, MB, median; reports in all, median | $(fmt "$(div "$mb" 1000000)" 1); $(kv reports <"$S8" | median) | same bytes | | | |"
  cpr=$(awk '{match($0, / cpu_ms=[^ ]*/); c=substr($0, RSTART+8, RLENGTH-8); match($0, / reports=[^ ]*/); n=substr($0, RSTART+9, RLENGTH-9)
      if (n > 0) print c*1000/n}' "$S8" | median)
  fpr=$(awk '{match($0, / faults=[^ ]*/); c=substr($0, RSTART+8, RLENGTH-8); match($0, / reports=[^ ]*/); n=substr($0, RSTART+9, RLENGTH-9)
      if (n > 0) print c/n}' "$S8" | median)
  emit "| the run's CPU µs and page faults per report (all of the run), median | $(fmt "$cpr" 0); $(fmt "$fpr" 1) | | | | |"
  dr=$(kv dropped <"$S8" | awk '$1 != 0 {n++} END {print n+0}')
  [ "$dr" = 0 ] || emit "| runs that dropped answers (output too slow) | $dr of $DRAIN_RUNS | | | | |"
  emit ""
fi

# ---- 10. JSON Lines per datagram ----------------------------------------------------
# What -j costs over the text lines: 2000 datagrams of 32 bytes queued at
# once under callgrind, minus the same run with none, for the tool with -j,
# the tool with text and the recvmmsg floor (which writes text).
if want json; then
  J=$WORK/json.txt
  : >"$J"
  echo "== JSON instructions per datagram (callgrind)"
  for who in ambrel-json ambrel floor; do
    udp_run "$who" 32 0 0 5000 "$VALGRIND" --tool=callgrind --callgrind-out-file="$WORK/j0.cg" >/dev/null
    i0=$(awk '/^summary:/ {print $2}' "$WORK/j0.cg")
    l1=$(udp_run "$who" 32 2000 0 5000 "$VALGRIND" --tool=callgrind --callgrind-out-file="$WORK/j1.cg")
    i1=$(awk '/^summary:/ {print $2}' "$WORK/j1.cg")
    d=$(kv delivered <<<"$l1")
    echo "$who $(awk -v a="$i1" -v b="$i0" -v d="$d" 'BEGIN {print (d > 0) ? (a-b)/d : "nan"}') $d" >>"$J"
    cp "$WORK/j1.cg" "$DIAG/json2000x32-$who.callgrind"
  done
  cg_diff "$DIAG/json2000x32-ambrel-json.callgrind" "$DIAG/json2000x32-ambrel.callgrind" "$DIAG/json2000x32-functions.txt"
  cp "$J" "$DIAG/json.samples"
  jj=$(awk '$1=="ambrel-json" {print $2}' "$J") jt=$(awk '$1=="ambrel" {print $2}' "$J") jf=$(awk '$1=="floor" {print $2}' "$J")
  jd=$(awk '$1=="ambrel-json" {print $3}' "$J")
  emit "### 10. JSON Lines: 2000 x 32-byte datagrams queued at once, under callgrind"
  emit ""
  emit "| measure | ambrel -j | ambrel (text) | floor (recvmmsg, text) | -j over text | -j over floor | target | verdict |"
  emit "|---|---:|---:|---:|---:|---:|---|---|"
  emit "| user instructions per reported datagram ($jd of 2000 reported with -j) | $(fmt "$jj" 0) | $(fmt "$jt" 0) | $(fmt "$jf" 0) | $(fmt "$(div "$jj" "$jt")") | $(fmt "$(div "$jj" "$jf")") | ≤ 2000 | $(le "$jj" 2000) |"
  emit ""
fi

# ---- 11. -f of a regular file over TCP ------------------------------------------------
# 256 MiB from a file (in the page cache) to the reading sink: the sending
# process's user + system CPU, against a floor that sends the file with
# blocking sendfile() calls, and the tool reading the same bytes from
# standard input (read and send, as for a pipe) for reference.
if want file; then
  F=$WORK/file.bin
  head -c $((256 << 20)) /dev/urandom >"$F"
  cat "$F" >/dev/null
  echo "== -f of 256 MiB, $FILE_ROUNDS alternating rounds"
  "$METER" paired "$FILE_ROUNDS" 1 \
    :: ambrel "$AMBREL" -t -a 127.0.0.1 -p "$TS" -f "$F" \
    :: floor "$OUT/floor-sendfile" 127.0.0.1 "$TS" "$F" \
    :: stdin "<$F" "$AMBREL" -t -a 127.0.0.1 -p "$TS" -f - >"$WORK/file.txt"
  cp "$WORK/file.txt" "$DIAG/file.samples"
  rm -f "$F"
  cpu() { awk -v n="$1" '$1==n {print $7+$8}' "$WORK/file.txt" | median; }
  wall() { col "$WORK/file.txt" "$1" 3 | median; }
  # Per round: the tool's CPU over the floor's in the same round.
  pcpu() { awk -v a="$1" '$1==a {x[$2]=$7+$8} $1=="floor" {f[$2]=$7+$8}
      END {for (r in x) if (r in f && f[r] > 0) print x[r]/f[r]}' "$WORK/file.txt" | median; }
  ta=$(cpu ambrel) tf=$(cpu floor) ts=$(cpu stdin)
  qa=$(pcpu ambrel) qs=$(pcpu stdin)
  emit "### 11. -f of a 256 MiB regular file over TCP to a reading peer ($FILE_ROUNDS alternating rounds)"
  emit ""
  emit "| measure | ambrel -f FILE | sendfile floor | ratio | ambrel -f - <FILE (read and send) | ratio | target | verdict |"
  emit "|---|---:|---:|---:|---:|---:|---|---|"
  emit "| sending process's user + system CPU, ms, median (ratio: median per round) | $(fmt "$ta" 1) | $(fmt "$tf" 1) | $(fmt "$qa") | $(fmt "$ts" 1) | $(fmt "$qs") | ≤ 1.05 | $(le "$qa" 1.05) |"
  emit "| wall ms, median | $(fmt "$(wall ambrel)" 1) | $(fmt "$(wall floor)" 1) | | $(fmt "$(wall stdin)" 1) | | | |"
  emit ""
fi

# ---- 12. the end after the last expected answer ------------------------------------
# -e 1 -w 5000 against a destination that answers the payload at once: the
# time from the destination's send to the end of the process (wait4), over
# TCP with a destination that then closes (against nc -N, which ends on
# that close) and one that keeps the connection open (nc would not end),
# and over UDP with the answer sent back to the request's source (-r).
if want end; then
  echo "== end after the answer, $END_RUNS runs each"
  printf hello >"$WORK/hello.txt"
  bp=$("$PEER" free-port tcp)
  e=$WORK/end.txt
  : >"$e"
  for k in tcp tcp-open udp nc; do
    case $k in
      tcp | tcp-open) cmd=("$AMBREL" -r -e 1 -w 5000 -a 127.0.0.1 -p "{port}" -d hello -b "$bp") p=$k ;;
      udp) cmd=("$AMBREL" -u -r -e 1 -w 5000 -a 127.0.0.1 -p "{port}" -d hello -b "$bp") p=udp ;;
      nc) cmd=(nc -N 127.0.0.1 "{port}") p=tcp ;;
    esac
    "$PEER" reply-end "$p" "$END_RUNS" "$WORK/hello.txt" :: "${cmd[@]}" | sed "s/^/$k /" >>"$e"
  done
  cp "$e" "$DIAG/end.samples"
  em() { awk -v k="$1" '$1==k {print $2}' "$e" | median; }
  ew() { awk -v k="$1" '$1==k {print $2}' "$e" | sort -g | tail -1; }
  t=$(em tcp) o=$(em tcp-open) u=$(em udp) n=$(em nc)
  emit "### 12. The end after the answer: -e 1 -w 5000, the destination answers at once ($END_RUNS runs each)"
  emit ""
  emit "| run | ms from the answer's send to the end, median (worst) | nc -N, same destination | ratio | target | verdict |"
  emit "|---|---:|---:|---:|---|---|"
  emit "| TCP -r, destination closes after its answer | $(fmt "$t" 3) ($(fmt "$(ew tcp)" 3)) | $(fmt "$n" 3) ($(fmt "$(ew nc)" 3)) | $(fmt "$(div "$t" "$n")") | ≤ 1 ms | $(le "$t" 1) |"
  emit "| TCP -r, destination keeps the connection open | $(fmt "$o" 3) ($(fmt "$(ew tcp-open)" 3)) | does not end | | ≤ 1 ms, of which the close pause is 1 | $(le "$o" 1) |"
  emit "| UDP -r, answer to the request's source | $(fmt "$u" 3) ($(fmt "$(ew udp)" 3)) | | | ≤ 0.6 ms | $(le "$u" 0.6) |"
  emit ""
fi

# ---- 13. start-up: dynamic and static-pie, tool and floor ------------------------
# The one-shot "hello" of row 1, four ways: the tool as built (glibc shared,
# the C++ runtime linked in) and its release objects linked -static-pie,
# against the floor dynamic (row 1's) and linked -static-pie. A static glibc
# still loads its NSS modules for host-name lookups, from the glibc it was
# built with: not for the packages, whose runs look names up.
if want startup; then
  REL=$ROOT/build/release
  c++ -O3 -static-pie -pthread -Wl,--gc-sections "$REL/CMakeFiles/ambrel.dir/src/main.cpp.o" \
    "$REL/CMakeFiles/ambrel.dir/src/frame/terminate.cpp.o" "$REL/libambrel_core.a" \
    -o "$OUT/ambrel-static-pie" 2>/dev/null
  cc -O2 -std=c11 -static-pie -pthread bench/floor/oneshot.c -o "$OUT/floor-oneshot-static-pie"
  emit "### 13. Start-up: one-shot \"hello\", dynamic and static-pie, tool and floor ($ROUNDS alternating rounds)"
  emit ""
  emit "| protocol | measure | ambrel (as built) | ambrel -static-pie | floor (dynamic) | floor -static-pie | as built / dynamic floor | static-pie / dynamic floor | static-pie / static floor |"
  emit "|---|---|---:|---:|---:|---:|---:|---:|---:|"
  for proto in tcp udp; do
    echo "== start-up $proto"
    if [ "$proto" = tcp ]; then flag=-t dest=$TS; else flag=-u dest=$US; fi
    bp=$("$PEER" free-port "$proto")
    args=("$flag" -a 127.0.0.1 -p "$dest" -d hello -b "$bp")
    declare -A I
    for who in ambrel ambrel-static-pie floor floor-static-pie; do
      case $who in
        ambrel) bin=$AMBREL ;; ambrel-static-pie) bin=$OUT/ambrel-static-pie ;;
        floor) bin=$FLOOR ;; floor-static-pie) bin=$OUT/floor-oneshot-static-pie ;;
      esac
      I[$who]=$(instructions "startup-$proto-$who" "$bin" "${args[@]}")
    done
    s=$WORK/startup-$proto.samples
    "$METER" paired "$ROUNDS" "$WARMUP" :: ambrel "$AMBREL" "${args[@]}" \
      :: ambrel-static-pie "$OUT/ambrel-static-pie" "${args[@]}" \
      :: floor "$FLOOR" "${args[@]}" :: floor-static-pie "$OUT/floor-oneshot-static-pie" "${args[@]}" >"$s"
    cp "$s" "$DIAG/startup-$proto.samples"
    awk '{$4 = $4 + $5} 1' "$s" >"$s.f"
    P=${proto^^}
    line() {  # $1 measure, $2 column (in $s.f), $3 format
      local a b c d
      a=$(col "$s.f" ambrel "$2" | median) b=$(col "$s.f" ambrel-static-pie "$2" | median)
      c=$(col "$s.f" floor "$2" | median) d=$(col "$s.f" floor-static-pie "$2" | median)
      emit "| $P | $1 | $(fmt "$a" "$3") | $(fmt "$b" "$3") | $(fmt "$c" "$3") | $(fmt "$d" "$3") | $(fmt "$(div "$a" "$c")") | $(fmt "$(div "$b" "$c")") | $(fmt "$(div "$b" "$d")") |"
    }
    a=${I[ambrel]} b=${I[ambrel-static-pie]} c=${I[floor]} d=${I[floor-static-pie]}
    emit "| $P | user instructions (callgrind) | $(kilo "$a") | $(kilo "$b") | $(kilo "$c") | $(kilo "$d") | $(fmt "$(div "$a" "$c")") | $(fmt "$(div "$b" "$c")") | $(fmt "$(div "$b" "$d")") |"
    line "page faults, minor + major, median" 4 0
    line "peak RSS, KiB, median" 6 0
    line "wall ms, median" 3 3
    emit "| $P | wall, median per round over the dynamic floor | $(fmt "$(pratio "$s" ambrel floor 3)") | $(fmt "$(pratio "$s" ambrel-static-pie floor 3)") | | | | | |"
  done
  emit ""
fi

# ---- 14. rounds back to back over UDP ------------------------------------------------
if want rate; then
  RATE_N=1000000
  emit "### 14. Rounds back to back over UDP (-u -n $RATE_N -i 0, 32-byte payload) against a floor that sends the same datagrams with sendmmsg ($RATE_RUNS alternating runs each; every datagram counted at a loopback receiver: taken + dropped by its full buffer)"
  emit ""
  emit "| measure | ambrel | floor | ratio | target | verdict |"
  emit "|---|---:|---:|---:|---|---|"
  S10=$WORK/rate.txt
  : >"$S10"
  echo "== rate"
  payload=32-bytes-of-payload-for-a-round
  for ((r = 0; r < RATE_RUNS; r++)); do
    for who in tool floor tool_lines floor_lines; do
      case "$who" in
        tool*) prog=$AMBREL ;;
        floor*) prog=$OUT/floor-udp_rounds ;;
      esac
      quiet=-q
      [[ $who == *_lines ]] && quiet=
      port=$("$PEER" free-port udp)
      rm -f "$WORK/tally.ready"
      "$PEER" udp-tally "$port" "$WORK/tally.ready" 500 120 >"$WORK/tally.out" &
      tally=$!
      "$PEER" wait-text "$WORK/tally.ready" bound 5000 >/dev/null
      t0=$(date +%s%N)
      $prog -u $quiet -a 127.0.0.1 -p "$port" -b "$("$PEER" free-port udp)" -d "$payload" -n "$RATE_N" -i 0 >"$WORK/rate.out" 2>&1 || true
      t1=$(date +%s%N)
      wait "$tally" || true
      sent=$(sed -n 's/^Rounds: \([0-9]*\) sent.*/\1/p' "$WORK/rate.out")
      echo "who=$who ms=$(( (t1 - t0) / 1000000 )) sent=${sent:-0} $(cat "$WORK/tally.out")" >>"$S10"
    done
  done
  cp "$S10" "$DIAG/rate.samples"
  rate_of() { awk -v w="$1" -v n="$RATE_N" '$1=="who="w {split($2, a, "="); if (a[2] > 0) print n * 1000 / a[2]}' "$S10" | median; }
  # Per pair of runs, the tool's rate over the floor's; their median.
  rate_ratio() { awk -v t="$1" -v f="$2" '$1=="who="t {split($2, a, "="); x[++i]=a[2]} $1=="who="f {split($2, a, "="); y[++j]=a[2]}
      END {for (k = 1; k <= i && k <= j; k++) if (x[k] > 0) print y[k]/x[k]}' "$S10" | median; }
  counted=$(awk -v n="$RATE_N" '{for (i = 1; i <= NF; i++) {split($i, a, "="); v[a[1]]=a[2]}
      if (v["sent"] == n && v["received"] + v["drops"] == n) ok++; else bad++}
      END {printf "%d of %d", ok, ok + bad}' "$S10")
  for pair in "tool floor -q" "tool_lines floor_lines send_lines_to_/dev/null"; do
    read -r t f what <<<"$pair"
    what=${what//_/ }
    tr=$(rate_of "$t") fr=$(rate_of "$f") q=$(rate_ratio "$t" "$f")
    emit "| datagrams sent per second ($what), median | $(kilo "$tr")/s | $(kilo "$fr")/s | $(fmt "$q") | ≥ 0.80 | $(ge "$q" 0.80) |"
  done
  v=met
  [[ $counted == "$((4 * RATE_RUNS)) of $((4 * RATE_RUNS))" ]] || v="**not met**"
  emit "| runs with every datagram accounted for (said sent = taken + dropped at the receiver) | $counted | | | all | $v |"
  emit ""
fi

# ---- table -----------------------------------------------------------------------------
{
  echo
  echo "Ambrel against its floor, $(date -u '+%Y-%m-%d %H:%M UTC'): $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores, load $LOAD_START at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
  echo "tool $TOOL_REV ($AMBREL), $(ldd --version | head -1 | sed 's/^ldd //'), $(cc --version | head -1), $(nc -h 2>&1 | head -1), $(valgrind --version), strace $(strace -V | head -1 | awk '{print $NF}'), LANG=${LANG:-unset}"
  echo "command: bash bench/run.sh $*; samples, profiles and traces: $DIAG"
  echo
  cat "$TABLE"
} | tee "$OUT/table.md"
