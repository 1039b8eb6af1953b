#!/usr/bin/env bash
# Sends requests to real servers from Debian's packages and checks that with
# -r each answer is shown byte for byte, and that without -r the output is
# the title and the send line only. Every server runs in a network namespace
# of its own, on its loopback, with the tool and the reference client run
# inside the same namespace; nothing leaves the machine.
#
#   dnsmasq     DNS over UDP and over TCP (a fixed query: a fixed answer)
#   lighttpd    HTTP/1.0 over TCP (the served file, the headers against a
#               reference client's with the Date line left out)
#   tftpd-hpa   TFTP over UDP: the data comes from a port of its own
#   snmpd       SNMP v2c GET of sysDescr.0 over UDP
#
#   bash scripts/interop.sh
#
# Environment: AMBREL test this binary instead of building the release one.
# Prints PASS or FAIL per server and check; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

if [ "$(id -u)" -ne 0 ]; then
  echo "interop: needs root (packages, network namespaces)" >&2
  exit 1
fi

# ---- servers from Debian's packages ------------------------------------------------
need=()
command -v dnsmasq >/dev/null || need+=(dnsmasq-base)
command -v lighttpd >/dev/null || need+=(lighttpd)
command -v in.tftpd >/dev/null || need+=(tftpd-hpa)
command -v snmpd >/dev/null || need+=(snmpd)
command -v python3 >/dev/null || need+=(python3)
command -v ss >/dev/null || need+=(iproute2)
if [ ${#need[@]} -gt 0 ]; then
  echo "interop: installing ${need[*]}"
  # The packages must not start their services in this machine's own
  # network: where no policy forbids it already, one does for the install.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod +x "$policy"
    own_policy=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  status=0
  apt-get install -y --no-install-recommends "${need[@]}" >/dev/null 2>&1 || {
    apt-get update >/dev/null
    apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
  } || status=$?
  [ "$own_policy" -eq 0 ] || rm -f "$policy"
  [ "$status" -eq 0 ] || exit "$status"
fi

if [ -z "${AMBREL:-}" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target ambrel >/dev/null
  AMBREL=$ROOT/build/release/ambrel
fi
AMBREL=$(realpath "$AMBREL")

# ---- servers' lifetimes ------------------------------------------------------------
WORK=$(mktemp -d)
chmod 755 "$WORK"  # servers that drop to nobody read their files here
NAMESPACES=()
SERVER_PIDS=()

# stop_pid PID: TERM to the process and the children it forked, then KILL
# to whatever is left after about 2 s.
stop_pid() {
  local pid=$1 pids i
  [ -d "/proc/$pid" ] || return 0
  pids=$(cat /proc/"$pid"/task/*/children 2>/dev/null || true)
  pids="$pid $pids"
  # shellcheck disable=SC2086
  kill $pids 2>/dev/null || true
  for ((i = 0; i < 20; i++)); do
    local alive=0 p
    for p in $pids; do
      if [ -d "/proc/$p" ] && ! grep -q '^State:.*Z' "/proc/$p/status" 2>/dev/null; then alive=1; fi
    done
    [ "$alive" -eq 1 ] || break
    sleep 0.1
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local pid ns
  for pid in "${SERVER_PIDS[@]}"; do stop_pid "$pid"; done
  for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# new_ns NAME: a network namespace with only its loopback, up.
new_ns() {
  ip netns add "$1"
  NAMESPACES+=("$1")
  ip -n "$1" link set lo up
}
# in_ns NAME COMMAND...: runs the command in the namespace.
in_ns() { ip netns exec "$@"; }
# start NAME LOG COMMAND...: starts a server in the namespace (ip netns exec
# becomes the server, so $! is its PID).
start() {
  local ns=$1 log=$2
  shift 2
  ip netns exec "$ns" "$@" </dev/null >"$log" 2>&1 &
  SERVER_PIDS+=($!)
}
# log_of NAME: the start of a server's log, on one line.
log_of() { head -c 300 "$WORK/$1.log" 2>/dev/null | tr '\n' ' ' || true; }
# listening NAME tcp|udp PORT [ADDRESS]: waits up to 5 s for ADDRESS:PORT
# (127.0.0.1 unless given).
listening() {
  local i flag=-t address=${4:-127.0.0.1}
  [ "$2" = udp ] && flag=-u
  for ((i = 0; i < 50; i++)); do
    in_ns "$1" ss -Hln "$flag" 2>/dev/null | grep -qF " $address:$3 " && return 0
    sleep 0.1
  done
  return 1
}

# ---- the reference client and the output reader ----------------------------------
HELPER=$WORK/interop.py
cat >"$HELPER" <<'EOF'
import re
import socket
import sys
import time

TITLE = b"Ambrel - TCP/UDP Network test console utility\n"


def hexline(data):
    return "".join("%02x " % b for b in data)


def ref(proto, port, query_hex, wait_ms):
    """Sends the bytes from a bound port; prints each answer's hex (TCP: the
    whole stream on one line) as the tool prints it."""
    data = bytes.fromhex(query_hex)
    end = time.monotonic() + int(wait_ms) / 1000
    answers = []
    if proto == "udp":
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.sendto(data, ("127.0.0.1", int(port)))
        for _ in range(64):
            left = end - time.monotonic()
            if left <= 0:
                break
            s.settimeout(left)
            try:
                answers.append(s.recvfrom(65536)[0])
            except socket.timeout:
                break
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        s.settimeout(int(wait_ms) / 1000)
        s.connect(("127.0.0.1", int(port)))
        s.sendall(data)
        stream = b""
        for _ in range(4096):
            left = end - time.monotonic()
            if left <= 0:
                break
            s.settimeout(left)
            try:
                got = s.recv(65536)
            except socket.timeout:
                break
            if not got:
                break
            stream += got
        if stream:
            answers.append(stream)
    s.close()
    for a in answers:
        print(hexline(a))


def read_output(path, proto, port, query_hex, mode):
    """Checks the title and the send line (the payload as hex with -x, as it
    is with -d); returns the rest."""
    out = open(path, "rb").read()
    if not out.startswith(TITLE):
        sys.exit("no title line")
    head = "%s \\(([0-9]+)\\)://127\\.0\\.0\\.1:%s " % (proto.upper(), port)
    m = re.match(head.encode() + re.escape(shown(query_hex, mode)) + b"\n", out[len(TITLE):])
    if not m or not 1 <= int(m.group(1)) <= 65535:
        sys.exit("no send line as expected: %r" % out[len(TITLE):][:200])
    return out[len(TITLE) + m.end():]


def shown(query_hex, mode):
    data = bytes.fromhex(query_hex)
    return hexline(data).encode() if mode == "x" else data


def replies(path, proto, port, query_hex, mode):
    """Checks every line after the send line: each reply's data as it came
    and its hex agree. Prints 'fromport hex' per reply (TCP: one line for the
    stream)."""
    rest = read_output(path, proto, port, query_hex, mode)
    head = re.compile(rb"Receive %s reply\nFrom IP:127\.0\.0\.1 Port:([0-9]+) " % proto.upper().encode())
    found = []
    while rest:
        m = head.match(rest)
        if not m:
            sys.exit("unexpected output after the send line: %r" % rest[:200])
        body = rest[m.end():]
        # The data as it came, a space, then its hex: the one length at
        # which both agree and the line ends.
        for n in range(len(body) // 4 + 1):
            tail = b" " + hexline(body[:n]).encode() + b"\n"
            if body[n:n + len(tail)] == tail:
                found.append((m.group(1).decode(), body[:n]))
                rest = body[n + len(tail):]
                break
        else:
            sys.exit("a reply line whose data and hex differ: %r" % body[:200])
    if proto == "tcp" and found:
        found = [(found[0][0], b"".join(d for _, d in found))]
    for p, d in found:
        print(p, hexline(d))


def plain(path, proto, port, query_hex, mode):
    rest = read_output(path, proto, port, query_hex, mode)
    if rest:
        sys.exit("more than the title and the send line: %r" % rest[:200])


def nodate(hex_text):
    """HTTP headers without the Date line (it changes every second)."""
    data = bytes.fromhex(hex_text)
    print(hexline(re.sub(rb"\r\nDate: [^\r\n]*", b"", data, count=1)))


def tohex(text):
    print(hexline(text.encode("latin-1")))


def filehex(path):
    print(hexline(open(path, "rb").read()))


commands = {"ref": ref, "replies": replies, "plain": plain, "nodate": nodate, "tohex": tohex,
            "filehex": filehex}
commands[sys.argv[1]](*sys.argv[2:])
EOF
py() { python3 "$HELPER" "$@"; }
tohex() { py tohex "$1"; }
filehex() { py filehex "$1"; }

# ---- one check --------------------------------------------------------------------
RESULTS=()
FAILED=0
WAIT=800  # ms of every wait: the tool's -w and the reference client's

# check LABEL NS PROTO PORT QUERY_HEX EXPECT TOOLARGS...: runs the tool with
# -r and without it in the namespace, and the reference client with the same
# bytes (QUERY_HEX; TOOLARGS start with -x when they give them as hex). EXPECT is a function given the reply file ('fromport hex' lines)
# and the reference file, that returns non-zero with a reason on stdout.
check() {
  local label=$1 ns=$2 proto=$3 port=$4 query=$5 expect=$6 why="" mode=raw
  shift 6
  [ "$1" != -x ] || mode=x
  local base
  base=$WORK/$(tr ' /' '__' <<<"$label")
  local flag=()
  [ "$proto" = udp ] && flag=(-u)
  timeout 20 ip netns exec "$ns" "$AMBREL" "${flag[@]}" -a 127.0.0.1 -p "$port" -w "$WAIT" -r "$@" \
    >"$base.r.out" 2>"$base.r.err" || why="the tool with -r ended with status $?"
  [ -n "$why" ] || [ ! -s "$base.r.err" ] || why="the tool wrote to stderr: $(head -c 200 "$base.r.err")"
  [ -n "$why" ] || py replies "$base.r.out" "$proto" "$port" "$query" "$mode" >"$base.replies" 2>"$base.why" ||
    why="with -r: $(cat "$base.why")"
  [ -n "$why" ] || [ -s "$base.replies" ] || why="with -r: no reply shown"
  [ -n "$why" ] || timeout 20 ip netns exec "$ns" python3 "$HELPER" ref "$proto" "$port" "$query" "$WAIT" \
    >"$base.ref" 2>"$base.why" || why="reference client: $(cat "$base.why")"
  [ -n "$why" ] || [ -s "$base.ref" ] || why="reference client: no answer"
  [ -n "$why" ] || why=$("$expect" "$base.replies" "$base.ref") || true
  if [ -z "$why" ]; then
    timeout 20 ip netns exec "$ns" "$AMBREL" "${flag[@]}" -a 127.0.0.1 -p "$port" -w "$WAIT" "$@" \
      >"$base.plain.out" 2>&1 || why="the tool without -r ended with status $?"
    [ -n "$why" ] || py plain "$base.plain.out" "$proto" "$port" "$query" "$mode" 2>"$base.why" ||
      why="without -r: $(cat "$base.why")"
  fi
  local line
  if [ -z "$why" ]; then
    line="PASS $label: $(wc -l <"$base.replies") reply line(s) from port $(cut -d' ' -f1 "$base.replies" | sort -u | paste -sd,), $(($(cut -d' ' -f2- "$base.replies" | wc -w))) bytes, as the reference client got; without -r title and send line only"
  else
    line="FAIL $label: $why"
    FAILED=$((FAILED + 1))
    echo "--- $label: tool output with -r"
    cat -v "$base.r.out" 2>/dev/null | head -20 || true
  fi
  echo "$line"
  RESULTS+=("$line")
}

# The replies' hex, without ports (one line per datagram; TCP one line).
hexes() { cut -d' ' -f2- "$1"; }
same_as_ref() {  # $1 replies, $2 reference
  [ "$(hexes "$1")" = "$(cat "$2")" ] || { echo "reply differs from the reference client's"; return 1; }
}

# ---- dnsmasq: DNS over UDP and TCP ---------------------------------------------------
# A query for "no such host.invalid" (a name no resolver would send out),
# type A, ID 0x1234, recursion desired; dnsmasq answers every name with
# 192.0.2.7 (c0 00 02 07), TTL 0, and the answer echoes the ID.
DNS_Q="12 34 01 00 00 01 00 00 00 00 00 00 0c 6e 6f 20 73 75 63 68 20 68 6f 73 74 07 69 6e 76 61 6c 69 64 00 00 01 00 01 "
DNS_TCP_Q="00 26 $DNS_Q"  # the same with its 2-byte length in front
dns_expect() {  # $1 replies, $2 reference, $3 the answer's prefix
  same_as_ref "$1" "$2" || return 1
  local h
  h=$(hexes "$1")
  [ "$(wc -l <"$1")" -eq 1 ] || { echo "expected one reply, got $(wc -l <"$1")"; return 1; }
  [ "$(cut -d' ' -f1 "$1")" = 53 ] || { echo "reply not from port 53"; return 1; }
  [[ "$h" == "$3"* ]] || { echo "reply does not echo the query ID"; return 1; }
  [[ "$h" == *"c0 00 02 07 " ]] || { echo "reply does not end with 192.0.2.7"; return 1; }
}
dns_udp_expect() { dns_expect "$1" "$2" "12 34 85 80 00 01 00 01 "; }
dns_tcp_expect() { dns_expect "$1" "$2" "00 36 12 34 85 80 00 01 00 01 "; }

NS=ambrel-interop-$$-dns
new_ns "$NS"
start "$NS" "$WORK/dnsmasq.log" dnsmasq --no-daemon --port=53 --listen-address=127.0.0.1 --bind-interfaces \
  --no-resolv --no-hosts --no-poll --address=/#/192.0.2.7 --pid-file="$WORK/dnsmasq.pid" \
  --user=nobody --group=nogroup
DNS_PID=${SERVER_PIDS[-1]}
if listening "$NS" udp 53 && listening "$NS" tcp 53; then
  check "dnsmasq DNS/UDP" "$NS" udp 53 "$DNS_Q" dns_udp_expect -x -d "$DNS_Q"
  check "dnsmasq DNS/TCP" "$NS" tcp 53 "$DNS_TCP_Q" dns_tcp_expect -x -d "$DNS_TCP_Q"
else
  for l in "dnsmasq DNS/UDP" "dnsmasq DNS/TCP"; do
    RESULTS+=("FAIL $l: the server did not listen ($(log_of dnsmasq))")
    echo "${RESULTS[-1]}"
    FAILED=$((FAILED + 1))
  done
fi
stop_pid "$DNS_PID"

# ---- lighttpd: HTTP/1.0 over TCP -----------------------------------------------------
mkdir -p "$WORK/www"
printf 'Ambrel interop page\r\nsecond line\n' >"$WORK/www/index.html"
chmod -R a+rX "$WORK/www"
cat >"$WORK/lighttpd.conf" <<EOF
server.document-root = "$WORK/www"
server.bind = "127.0.0.1"
server.port = 80
server.username = "nobody"
server.groupname = "nogroup"
server.tag = ""
index-file.names = ( "index.html" )
EOF
HTTP_REQ=$'GET / HTTP/1.0\r\n\r\n'
http_expect() {  # $1 replies, $2 reference
  local got want body
  got=$(py nodate "$(hexes "$1")") want=$(py nodate "$(cat "$2")")
  [ "$got" = "$want" ] || { echo "reply differs from the reference client's (Date line left out)"; return 1; }
  [ "$(cut -d' ' -f1 "$1")" = 80 ] || { echo "reply not from port 80"; return 1; }
  [[ "$got" == "$(tohex "HTTP/1.0 200 OK")"* ]] || { echo "not a 200 answer"; return 1; }
  body=$(filehex "$WORK/www/index.html")
  [[ "$got" == *"$(tohex $'\r\n\r\n')$body" ]] || { echo "the body is not the served file"; return 1; }
}

NS=ambrel-interop-$$-http
new_ns "$NS"
start "$NS" "$WORK/lighttpd.log" lighttpd -D -f "$WORK/lighttpd.conf"
HTTP_PID=${SERVER_PIDS[-1]}
if listening "$NS" tcp 80; then
  check "lighttpd HTTP/TCP" "$NS" tcp 80 "$(tohex "$HTTP_REQ")" http_expect -d "$HTTP_REQ"
else
  RESULTS+=("FAIL lighttpd HTTP/TCP: the server did not listen ($(log_of lighttpd))")
  echo "${RESULTS[-1]}"
  FAILED=$((FAILED + 1))
fi
stop_pid "$HTTP_PID"

# ---- tftpd-hpa: TFTP over UDP, answered from a port of its own -----------------------
mkdir -p "$WORK/tftp"
printf 'Ambrel TFTP interop file\n' >"$WORK/tftp/hello.txt"
chmod -R a+rX "$WORK/tftp"
# RRQ (opcode 1) for hello.txt, mode octet.
TFTP_Q="00 01 $(tohex hello.txt)00 $(tohex octet)00 "
tftp_expect() {  # $1 replies, $2 reference
  same_as_ref "$1" "$2" || return 1
  [ "$(wc -l <"$1")" -eq 1 ] || { echo "expected one reply, got $(wc -l <"$1")"; return 1; }
  [ "$(cut -d' ' -f1 "$1")" != 69 ] || { echo "reply from port 69, not from a port of its own"; return 1; }
  # DATA (opcode 3), block 1, the whole file (shorter than 512 bytes).
  [ "$(hexes "$1")" = "00 03 00 01 $(filehex "$WORK/tftp/hello.txt")" ] ||
    { echo "reply is not block 1 of the file"; return 1; }
}

NS=ambrel-interop-$$-tftp
new_ns "$NS"
# Retransmission after 5 s: within a wait only the first DATA comes. The
# wildcard address: tftpd resolves an address given with AI_ADDRCONFIG,
# which finds no IPv4 where loopback is the only interface; the namespace
# has no other, so this is loopback only all the same.
start "$NS" "$WORK/tftpd.log" in.tftpd --listen --foreground -4 --address :69 --user nobody \
  --secure --retransmit 5000000 "$WORK/tftp"
TFTP_PID=${SERVER_PIDS[-1]}
if listening "$NS" udp 69 0.0.0.0; then
  check "tftpd-hpa TFTP/UDP" "$NS" udp 69 "$TFTP_Q" tftp_expect -x -d "$TFTP_Q"
else
  RESULTS+=("FAIL tftpd-hpa TFTP/UDP: the server did not listen ($(log_of tftpd))")
  echo "${RESULTS[-1]}"
  FAILED=$((FAILED + 1))
fi
stop_pid "$TFTP_PID"

# ---- snmpd: SNMP v2c GET sysDescr.0 over UDP -------------------------------------------
mkdir -p "$WORK/snmp"
cat >"$WORK/snmp/snmpd.conf" <<EOF
rocommunity public 127.0.0.1
sysDescr ambrel-interop
sysLocation loopback
sysContact nobody
EOF
# SEQUENCE { version 1 (v2c), community "public", GetRequest { request-id
# 0x01020304, error 0, index 0, { { 1.3.6.1.2.1.1.1.0, NULL } } } }
SNMP_Q="30 29 02 01 01 04 06 $(tohex public)a0 1c 02 04 01 02 03 04 02 01 00 02 01 00 30 0e 30 0c 06 08 2b 06 01 02 01 01 01 00 05 00 "
snmp_expect() {  # $1 replies, $2 reference
  same_as_ref "$1" "$2" || return 1
  local h
  h=$(hexes "$1")
  [ "$(wc -l <"$1")" -eq 1 ] || { echo "expected one reply, got $(wc -l <"$1")"; return 1; }
  [ "$(cut -d' ' -f1 "$1")" = 161 ] || { echo "reply not from port 161"; return 1; }
  # GetResponse (a2) to request 0x01020304, no error, sysDescr.0 = the text.
  [[ "$h" == *"a2 "??" 02 04 01 02 03 04 02 01 00 02 01 00 "* ]] || { echo "not a clean answer to the request"; return 1; }
  [[ "$h" == *"06 08 2b 06 01 02 01 01 01 00 04 0e $(tohex ambrel-interop)" ]] ||
    { echo "reply does not end with sysDescr.0 = ambrel-interop"; return 1; }
}

NS=ambrel-interop-$$-snmp
new_ns "$NS"
start "$NS" "$WORK/snmpd.log" env SNMP_PERSISTENT_DIR="$WORK/snmp" MIBS= \
  snmpd -f -Lo -C -c "$WORK/snmp/snmpd.conf" -p "$WORK/snmp/snmpd.pid" udp:127.0.0.1:161
SNMP_PID=${SERVER_PIDS[-1]}
if listening "$NS" udp 161; then
  check "snmpd SNMP/UDP" "$NS" udp 161 "$SNMP_Q" snmp_expect -x -d "$SNMP_Q"
else
  RESULTS+=("FAIL snmpd SNMP/UDP: the server did not listen ($(log_of snmpd))")
  echo "${RESULTS[-1]}"
  FAILED=$((FAILED + 1))
fi
stop_pid "$SNMP_PID"

echo
echo "=== interop"
printf '%s\n' "${RESULTS[@]}"
if [ "$FAILED" -gt 0 ]; then
  echo "$FAILED of ${#RESULTS[@]} checks failed"
  exit 1
fi
echo "all ${#RESULTS[@]} checks passed"
