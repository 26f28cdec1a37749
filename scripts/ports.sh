#!/usr/bin/env bash
# Port helpers for the host platform, sourced by ./run.
#   port_in_use PORT      true when a TCP socket listens on PORT (IPv4 or IPv6)
#   pick_port DEFAULT     sets REPLY to DEFAULT when nothing listens there, else
#                         to a free port (call it without a subshell)
# The listening sockets are read from /proc/net/tcp{,6} (state 0A = LISTEN).

listening_ports() {
  local file
  for file in /proc/net/tcp /proc/net/tcp6; do
    [ -r "$file" ] || continue
    # local_address is "ADDR:PORT" in hex, st is the fourth column.
    awk 'NR > 1 && $4 == "0A" { split($2, a, ":"); print a[2] }' "$file" |
      while read -r hex; do echo $((16#$hex)); done
  done
}

port_in_use() {
  listening_ports | grep -qx "$1"
}

# Ports handed out by this shell, so that one run never gets the same port twice.
picked_ports=" "

pick_port() {
  local port=$1 tries=0
  while port_in_use "$port" || [[ "$picked_ports" == *" $port "* ]]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ]; then
      echo "no free TCP port found" >&2
      return 1
    fi
    port=$((20000 + RANDOM % 30000))
  done
  picked_ports+="$port "
  REPLY=$port
}
