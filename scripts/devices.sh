#!/usr/bin/env bash
# Discovery on a test network of its own: requests to a broadcast address
# and to a multicast group, answered by many devices, each a network
# namespace with its own address on a bridge (itself in a namespace), so
# that nothing reaches this machine's own interfaces.
#
#   tester   10.77.0.1/24 on bridge A, and its IPv6 link-local address
#   d1..d50  10.77.0.11.. on bridge A: answer port 7000, half to the
#            request's source port, half to the tester's bind port, some
#            after a random delay; d1..d5 also take group 239.77.0.2
#   ann      10.77.0.5 on bridge A: announces itself to 239.77.0.1:55012
#   v6       a device that answers over IPv6, to the bind port
#   homed    a second tester with one interface on bridge A (10.77.0.2)
#            and one on bridge B (10.88.0.1), where b1..b3 answer
#
#   bash scripts/devices.sh
#
# Environment: AMBREL test this binary instead of building the release one.
# Prints PASS or FAIL per case; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

if [ "$(id -u)" -ne 0 ]; then
  echo "devices: needs root (network namespaces)" >&2
  exit 1
fi
need=()
command -v python3 >/dev/null || need+=(python3)
command -v ip >/dev/null || need+=(iproute2)
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${need[@]}" >/dev/null 2>&1 || {
    apt-get update >/dev/null
    apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
  }
fi
if [ -z "${AMBREL:-}" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target ambrel >/dev/null
  AMBREL=$ROOT/build/release/ambrel
fi
# A Windows build runs under its emulator, inside the namespace as well.
RUN=(${AMBREL_EMULATOR:-} "$AMBREL")

N=50                                  # devices on bridge A
NS=ambdev                             # namespace prefix
DEVICE=$ROOT/tests/devices/device.py
WORK=$(mktemp -d)
pids=()
spaces=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for s in "${spaces[@]}"; do ip netns del "$s" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

space() {
  ip netns del "$1" 2>/dev/null || true
  ip netns add "$1"
  spaces+=("$1")
  ip -n "$1" link set lo up
}

# link NAMESPACE IFNAME BRIDGE HUBPORT ADDRESS/LEN: a veth pair from the
# namespace to a bridge port in the hub.
link() {
  ip -n $NS-hub link add "$4" type veth peer name "$2" netns "$1"
  ip -n $NS-hub link set "$4" master "$3" up
  ip -n "$1" addr add "$5" dev "$2"
  ip -n "$1" link set "$2" up
}

# device NAMESPACE ARGS...: starts a device there, recorded by its PID.
device() {
  local ns=$1 log
  shift
  log=$WORK/dev-$ns-$#-$RANDOM.log
  ip netns exec "$ns" python3 "$DEVICE" "$@" >"$log" 2>&1 &
  pids+=($!)
  logs+=("$log")
}

# ---- the network ------------------------------------------------------------------
space $NS-hub
for br in br0 br1; do
  ip -n $NS-hub link add $br type bridge
  ip -n $NS-hub link set $br up
done
space $NS-t
link $NS-t t0 br0 ht 10.77.0.1/24
ip -n $NS-t route add default dev t0
space $NS-h
link $NS-h h0 br0 hh0 10.77.0.2/24
link $NS-h h1 br1 hh1 10.88.0.1/24
ip -n $NS-h route add default dev h0
for i in $(seq 1 $N); do
  space $NS-d$i
  link $NS-d$i eth0 br0 hd$i 10.77.0.$((10 + i))/24
  ip -n $NS-d$i route add default dev eth0
done
for i in 1 2 3; do
  space $NS-b$i
  link $NS-b$i eth0 br1 hb$i 10.88.0.$((10 + i))/24
done
space $NS-a
link $NS-a eth0 br0 ha 10.77.0.5/24
ip -n $NS-a route add default dev eth0
space $NS-v
link $NS-v eth0 br0 hv 10.77.0.6/24

logs=()
for i in $(seq 1 $N); do
  args=(--name d$i --port 7000)
  [ $((i % 2)) -eq 0 ] && args+=(--answer bind)
  [ $((i % 3)) -eq 0 ] && args+=(--delay-ms 300)
  [ "$i" -le 5 ] && args+=(--join 239.77.0.2)
  device $NS-d$i "${args[@]}"
done
for i in 1 2 3; do device $NS-b$i --name b$i --port 7000; done
device $NS-v --name v6 --port 7002 --ipv6 --answer bind

# IPv6 link-local addresses need their duplicate check done first.
ll() { ip -n "$1" -6 -o addr show dev "$2" scope link | awk '{sub(/\/.*/, "", $4); print $4}'; }
for _ in $(seq 1 100); do
  if [ -n "$(ll $NS-t t0)" ] && [ -n "$(ll $NS-v eth0)" ] &&
    [ -z "$(ip -n $NS-t -6 addr show tentative)$(ip -n $NS-v -6 addr show tentative)" ]; then
    break
  fi
  sleep 0.1
done
for log in "${logs[@]}"; do
  for _ in $(seq 1 100); do
    grep -q ready "$log" && break
    sleep 0.1
  done
  grep -q ready "$log" || { echo "devices: a device did not start: $(cat "$log")" >&2; exit 1; }
done

# ---- the cases ------------------------------------------------------------------
failures=0
check() { # NAME COMMAND...: PASS when the command succeeds
  local name=$1
  shift
  if "$@"; then echo "PASS $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}

# answers FILE EXPECTED: every answer of a JSON Lines run, as "address
# text" lines, sorted, must be EXPECTED exactly (each device once).
answers() {
  python3 - "$1" "$2" <<'PY'
import json, sys
got = []
for line in open(sys.argv[1], encoding="utf-8"):
    e = json.loads(line)
    if e.get("event") == "answer":
        got.append("%s %s" % (e["address"], bytes.fromhex(e["hex"]).decode()))
want = [w for w in sys.argv[2].split("\n") if w]
if sorted(got) != sorted(want):
    print("  got  %d: %s" % (len(got), sorted(got)[:8]))
    print("  want %d: %s" % (len(want), sorted(want)[:8]))
    sys.exit(1)
PY
}

in_t() { ip netns exec $NS-t "${RUN[@]}" "$@"; }
in_h() { ip netns exec $NS-h "${RUN[@]}" "$@"; }
want_a() { for i in $(seq 1 $N); do echo "10.77.0.$((10 + i)) d$i ttl=$1"; done; }

limited() {
  in_t -u -B -a 255.255.255.255 -p 7000 -d who -r -w 3000 -j >"$WORK/limited" &&
    answers "$WORK/limited" "$(want_a 64)"
}
check "limited broadcast: all $N devices, each once" limited

subnet() {
  in_t -u -B -a 10.77.0.255 -p 7000 -d who -r -w 3000 -j >"$WORK/subnet" &&
    answers "$WORK/subnet" "$(want_a 64)"
}
check "subnet broadcast: all $N devices, each once" subnet

ends_on() {
  local status=0
  in_t -u -B -a 10.77.0.255 -p 7000 -d who -r -w 20000 -e $N -j >"$WORK/ends" || status=$?
  [ "$status" -eq 0 ] && answers "$WORK/ends" "$(want_a 64)"
}
check "-e $N ends once the $N devices answered (status 0)" ends_on

refused() {
  in_t -u -a 10.77.0.255 -p 7000 -d who -r -w 300 >"$WORK/refused" &&
    grep -qx 'Error: Permission denied' "$WORK/refused" &&
    ! grep -q 'Receive' "$WORK/refused"
}
check "broadcast without -B: refused, nothing sent" refused

text_form() {
  in_t -u -B -a 10.77.0.255 -p 7000 -d who -r -w 3000 >"$WORK/text" &&
    [ "$(grep -c '^From IP:10\.77\.0\.' "$WORK/text")" -eq $N ] &&
    grep -q '^From IP:10\.77\.0\.11 Port:7000 d1 ttl=64 ' "$WORK/text"
}
check "text lines: $N senders" text_form

multicast() {
  local want
  want=$(for i in 1 2 3 4 5; do echo "10.77.0.$((10 + i)) d$i ttl=3"; done)
  in_t -u -a 239.77.0.2 -p 7000 -d who --ttl=3 -r -w 2000 -j >"$WORK/mcast" &&
    answers "$WORK/mcast" "$want"
}
check "multicast request with --ttl=3: the 5 members answer, each saw TTL 3" multicast

unicast_ttl() {
  in_t -u -a 10.77.0.11 -p 7000 -d who --ttl=9 -r -w 2000 -e 1 -j >"$WORK/ttl" &&
    answers "$WORK/ttl" "10.77.0.11 d1 ttl=9"
}
check "--ttl=9 on a unicast request" unicast_ttl

# -s picks the interface: the limited broadcast leaves from bridge B only.
source_b() {
  in_h -u -B -s 10.88.0.1 -a 255.255.255.255 -p 7000 -d who -r -w 1500 -j >"$WORK/srcb" &&
    answers "$WORK/srcb" "$(for i in 1 2 3; do echo "10.88.0.$((10 + i)) b$i ttl=64"; done)"
}
check "-s on a second interface: only its 3 devices answer" source_b
source_a() {
  in_h -u -B -s 10.77.0.2 -a 255.255.255.255 -p 7000 -d who -r -w 3000 -j >"$WORK/srca" &&
    answers "$WORK/srca" "$(want_a 64)"
}
check "-s on the first interface: only its $N devices answer" source_a
not_local() {
  in_h -u -s 10.99.0.1 -a 10.88.0.11 -p 7000 -d who -r -w 300 >"$WORK/nolocal" &&
    grep -q '^Error: ' "$WORK/nolocal" && ! grep -q '://' "$WORK/nolocal"
}
check "-s with an address that is not local: error, nothing sent" not_local

# Announcements to a group reach -l only once the group is joined.
device $NS-a --name ann --announce 239.77.0.1:55012 --life 120
joined() {
  local status=0
  timeout 30 ip netns exec $NS-t "${RUN[@]}" -l -u --join=239.77.0.1 -w 0 -e 3 -j \
    >"$WORK/joined" || status=$?
  [ "$status" -eq 0 ] && answers "$WORK/joined" "$(printf '10.77.0.5 ann here\n%.0s' 1 2 3)"
}
check "-l --join -w 0 -e 3: three announcements, then the end (status 0)" joined
unjoined() {
  local status=0
  in_t -l -u -w 500 -e 1 >"$WORK/unjoined" || status=$?
  [ "$status" -eq 1 ] && ! grep -q 'ann here' "$WORK/unjoined"
}
check "-l without --join: the group's datagrams are not taken (status 1)" unjoined
bad_group() {
  in_t -l -u --join=10.77.0.9 -w 1 >"$WORK/badgroup" &&
    grep -q '^Warning: cannot join 10\.77\.0\.9: ' "$WORK/badgroup"
}
check "--join of a unicast address: a warning, the run goes on" bad_group

interrupted() {
  ip netns exec $NS-t "${RUN[@]}" -l -u --join=239.77.0.1 -w 0 >"$WORK/int" &
  local pid=$! status=0
  for _ in $(seq 1 100); do
    grep -q 'ann here' "$WORK/int" && break
    sleep 0.1
  done
  # SIGTERM: a job started with & in a script has SIGINT ignored, and the
  # tool leaves an ignored signal ignored.
  kill -TERM $pid
  for _ in $(seq 1 100); do
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL $pid 2>/dev/null && return 1
  wait $pid || status=$?
  [ "$status" -eq 143 ] && grep -q '^From IP:10\.77\.0\.5 Port:[0-9]* ann here' "$WORK/int"
}
check "-l -w 0 ended by SIGTERM, answers shown" interrupted

ipv6() {
  local t v
  t=$(ll $NS-t t0)
  v=$(ll $NS-v eth0)
  in_t -u -a "$v%t0" -p 7002 -d who -w 3000 -e 1 -j >"$WORK/v6" &&
    answers "$WORK/v6" "$v%t0 v6 ttl=64"
}
check "IPv6 link-local request, answer at the bind port over IPv6" ipv6

# ---- the Windows build under Wine ------------------------------------------------
# Wine's sockets are made by its server: one of its own is started inside
# the tester's namespace, with a prefix of its own, so that they are made
# there. Run where the Windows build is (scripts/test-windows.sh).
WINDOWS=${AMBREL_WINDOWS:-$ROOT/build/win64/ambrel.exe}
if [ -f "$WINDOWS" ] && { command -v wine64 >/dev/null || command -v wine >/dev/null ||
  [ -x /usr/lib/wine/wine64 ]; }; then
  wine_env=(env WINEPREFIX="$WORK/wineprefix" bash "$ROOT/scripts/wine.sh")
  stop_wine() { ip netns exec $NS-t "${wine_env[@]}" stop >/dev/null 2>&1 || true; }
  trap 'stop_wine; cleanup' EXIT
  ip netns exec $NS-t "${wine_env[@]}" setup >/dev/null 2>&1
  in_wine() { ip netns exec $NS-t "${wine_env[@]}" run "$WINDOWS" "$@"; }
  wine_limited() {
    in_wine -u -B -a 255.255.255.255 -p 7000 -d who -r -w 4000 -j >"$WORK/wlimited" &&
      answers "$WORK/wlimited" "$(want_a 64)"
  }
  check "wine: limited broadcast, all $N devices, each once" wine_limited
  wine_subnet() {
    in_wine -u -B -a 10.77.0.255 -p 7000 -d who --ttl=7 -r -w 4000 -j >"$WORK/wsubnet" &&
      answers "$WORK/wsubnet" "$(want_a 7)"
  }
  check "wine: subnet broadcast with --ttl=7, all $N devices" wine_subnet
  wine_joined() {
    local status=0
    timeout 60 ip netns exec $NS-t "${wine_env[@]}" run "$WINDOWS" -l -u --join=239.77.0.1 -w 0 \
      -e 2 -j >"$WORK/wjoined" || status=$?
    [ "$status" -eq 0 ] && answers "$WORK/wjoined" "$(printf '10.77.0.5 ann here\n%.0s' 1 2)"
  }
  check "wine: -l --join -w 0 -e 2" wine_joined
  stop_wine
else
  echo "SKIP wine: no Windows build at $WINDOWS, or no Wine"
fi

echo "devices: $failures failed"
[ "$failures" -eq 0 ]
