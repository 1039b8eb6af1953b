#!/usr/bin/env bash
# A TCP device that reports back the way Ambrel expects: it takes one
# connection on its port, reads the request, then opens a new connection to
# the tester's bind port and sends its answer there. It starts in the
# background, returns once it listens, and ends after answering, or after
# 10 s.
#
#   examples/tcp-device.sh PORT [ANSWER [BIND_PORT]]   (defaults: OK, 55012)
#
# Loopback only. The answer leaves from an ephemeral port, so Ambrel shows
# that port as the sender's.
set -euo pipefail
port=${1:?usage: tcp-device.sh PORT [ANSWER [BIND_PORT]]}
export DEVICE_ANSWER=${2:-OK}
export DEVICE_BIND=${3:-55012}

timeout 10 socat -T 10 -u \
  "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" \
  SYSTEM:'head -c 1 >/dev/null; printenv DEVICE_ANSWER | head -c -1 | socat -u - "TCP:127.0.0.1:$DEVICE_BIND"' \
  </dev/null >/dev/null 2>&1 &

. "$(dirname "$0")/listening.sh"
wait_listening tcp "$port"
