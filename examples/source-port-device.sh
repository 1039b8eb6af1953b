#!/usr/bin/env bash
# A device that answers where many servers do and where Ambrel looks only
# with -r: over UDP to the request's source port, over TCP on the request's
# own connection. Without -r Ambrel shows only its send line; with -r, the
# answer as a reply. It starts in the background,
# returns once it listens, and ends after answering, or after 10 s.
#
#   examples/source-port-device.sh udp|tcp PORT [ANSWER]   (default: OK)
#
# Loopback only.
set -euo pipefail
proto=${1:?usage: source-port-device.sh udp|tcp PORT [ANSWER]}
port=${2:?usage: source-port-device.sh udp|tcp PORT [ANSWER]}
export DEVICE_ANSWER=${3:-OK}

case "$proto" in
  udp) listen="UDP-RECVFROM:$port,bind=127.0.0.1" ;;
  tcp) listen="TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" ;;
  *) echo "source-port-device.sh: udp or tcp, not $proto" >&2; exit 2 ;;
esac
timeout 10 socat -T 10 "$listen" \
  SYSTEM:'head -c 1 >/dev/null; printenv DEVICE_ANSWER | head -c -1' </dev/null >/dev/null 2>&1 &

. "$(dirname "$0")/listening.sh"
wait_listening "$proto" "$port"
