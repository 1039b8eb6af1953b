# Sourced by the device scripts: wait_listening udp|tcp PORT returns once a
# socket on this machine listens on 127.0.0.1:PORT (as /proc/net shows), so
# that a request sent right after cannot arrive before the device. Gives up
# after 10 s.
wait_listening() {
  local table=/proc/net/$1 want state=''
  want=$(printf '0100007F:%04X' "$2")
  [ "$1" = tcp ] && state=' 0A '  # LISTEN
  local i
  for ((i = 0; i < 200; i++)); do
    if grep -q " $want 00000000:0000${state}" "$table"; then
      return 0
    fi
    sleep 0.05
  done
  echo "device on port $2 did not start (is socat installed?)" >&2
  return 1
}
