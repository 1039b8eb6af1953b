#!/usr/bin/env bash
# A UDP device that answers the way Ambrel expects: it takes one request on
# its port and sends its answer from that port to the tester's bind port
# (not back to the request's source port). It starts in the background,
# returns once it listens, and ends 0.5 s after answering, or after 10 s.
#
#   examples/udp-device.sh PORT [ANSWER [BIND_PORT]]   (defaults: OK, 55012)
#
# Loopback only. The device is this one socat command: one socket on
# 127.0.0.1:PORT that receives from anyone and sends to 127.0.0.1:BIND_PORT.
set -euo pipefail
port=${1:?usage: udp-device.sh PORT [ANSWER [BIND_PORT]]}
export DEVICE_ANSWER=${2:-OK}
bind=${3:-55012}

timeout 10 socat -T 10 \
  "UDP-DATAGRAM:127.0.0.1:$bind,bind=127.0.0.1:$port" \
  SYSTEM:'head -c 1 >/dev/null; printenv DEVICE_ANSWER | head -c -1' </dev/null >/dev/null 2>&1 &

. "$(dirname "$0")/listening.sh"
wait_listening udp "$port"
