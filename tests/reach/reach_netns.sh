#!/bin/bash
# The reachability tests' little Internet, in network namespaces of their own:
#
#   LAN ns  (relay)    10.77.0.10 --- 10.77.0.1  router ns  198.18.0.1 --- WAN ns 198.18.0.2 (peers)
#                                     miniupnpd (UPnP, NAT-PMP),            198.18.0.3/.4 coturn (STUN,
#                                     nftables NAT                                 RFC 5780)
#   lonely ns: 10.78.0.10 and no gateway at all.
#
# Addresses of the test ranges, inside the namespaces only; nothing leaves
# the machine. Usage:
#   reach_netns.sh up TAG DIR     make everything, daemons' files in DIR
#   reach_netns.sh down TAG DIR   stop the daemons, remove the namespaces
#   reach_netns.sh router-restart TAG DIR [upnp|natpmp|both]
#   reach_netns.sh sweep          remove namespaces left by tests that died
# TAG makes the names unique (the test's process id): vr-TAG-lan and so on.
set -euo pipefail

cmd=$1
tag=${2:-}
dir=${3:-}
lan=vr-$tag-lan router=vr-$tag-rtr wan=vr-$tag-wan lonely=vr-$tag-one

sweep() {
  local ns pid
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep '^vr-[0-9]*-' || true); do
    pid=${ns#vr-}
    pid=${pid%%-*}
    if ! kill -0 "$pid" 2>/dev/null; then
      for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
      ip netns delete "$ns" 2>/dev/null || true
    fi
  done
}

wait_for() { # file, text, tries of 0.1 s
  local i
  for ((i = 0; i < $3; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "reach_netns: '$2' never appeared in $1" >&2
  return 1
}

start_miniupnpd() { # what: upnp, natpmp or both
  local upnp=yes natpmp=yes
  [[ $1 == natpmp ]] && upnp=no
  [[ $1 == upnp ]] && natpmp=no
  cat >"$dir/miniupnpd.conf" <<CONF
ext_ifname=rwan
listening_ip=rlan
port=0
enable_upnp=$upnp
enable_natpmp=$natpmp
secure_mode=yes
system_uptime=yes
uuid=3f1e0b2a-7c55-4d2e-9a41-5b7d0c9e6a$tag
ext_perform_stun=yes
ext_stun_host=198.18.0.3
ext_stun_port=3478
allow 10000-65535 10.77.0.0/24 10000-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
  : >"$dir/miniupnpd.log"
  ip netns exec "$router" miniupnpd -d -f "$dir/miniupnpd.conf" -P "$dir/miniupnpd.pid" \
    >>"$dir/miniupnpd.log" 2>&1 </dev/null &
  echo $! >"$dir/miniupnpd.child"
  wait_for "$dir/miniupnpd.log" "Port forwarding is now enabled" 100
}

stop_miniupnpd() {
  local pid
  pid=$(cat "$dir/miniupnpd.child" 2>/dev/null || true)
  [[ -n "$pid" ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$dir/miniupnpd.child"
}

case "$cmd" in
  sweep) sweep ;;
  up)
    sweep
    for ns in $lan $router $wan $lonely; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
    ip link add l0 netns "$lan" type veth peer name rlan netns "$router"
    ip link add rwan netns "$router" type veth peer name w0 netns "$wan"
    ip link add i0 netns "$lonely" type veth peer name i1 netns "$lonely"
    ip -n "$lan" addr add 10.77.0.10/24 dev l0
    ip -n "$lan" link set l0 up
    ip -n "$lan" route add default via 10.77.0.1
    ip -n "$router" addr add 10.77.0.1/24 dev rlan
    ip -n "$router" addr add 198.18.0.1/24 dev rwan
    ip -n "$router" link set rlan up
    ip -n "$router" link set rwan up
    ip netns exec "$router" sh -c "echo 1 >/proc/sys/net/ipv4/ip_forward"
    ip -n "$wan" addr add 198.18.0.2/24 dev w0
    ip -n "$wan" addr add 198.18.0.3/24 dev w0
    ip -n "$wan" addr add 198.18.0.4/24 dev w0
    ip -n "$wan" link set w0 up
    ip -n "$lonely" addr add 10.78.0.10/24 dev i0
    ip -n "$lonely" link set i0 up
    ip -n "$lonely" link set i1 up
    # miniupnpd writes its rules into these chains; they must exist first.
    # The forward chain lets nothing in from the WAN side but answers and
    # what miniupnpd opens; the counters tell whether anything went to the
    # gateway or STUN while the option is off.
    ip netns exec "$router" nft -f - <<'NFT'
table inet filter {
  counter to_gateway {}
  counter to_stun {}
  chain miniupnpd {}
  chain prerouting_miniupnpd {}
  chain postrouting_miniupnpd {}
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "rlan" udp dport { 1900, 5351 } counter name to_gateway
    iifname "rlan" tcp flags syn counter name to_gateway
  }
  chain forward {
    type filter hook forward priority 0; policy drop;
    iifname "rlan" udp dport { 3478, 3479 } counter name to_stun
    ct state established,related accept
    iifname "rlan" oifname "rwan" accept
    jump miniupnpd
  }
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    jump postrouting_miniupnpd
    oifname "rwan" masquerade
  }
}
NFT
    ip netns exec "$wan" turnserver -n --stun-only --no-cli --listening-ip 198.18.0.3 --listening-ip 198.18.0.4 \
      --listening-port 3478 --alt-listening-port 3479 --pidfile "$dir/turnserver.pid" --log-file "$dir/turnserver.log" \
      --simple-log >"$dir/turnserver.out" 2>&1 </dev/null &
    echo $! >"$dir/turnserver.child"
    start_miniupnpd both
    ;;
  router-restart)
    stop_miniupnpd
    start_miniupnpd "${4:-both}"
    ;;
  down)
    stop_miniupnpd || true
    pid=$(cat "$dir/turnserver.child" 2>/dev/null || true)
    [[ -n "$pid" ]] && kill -TERM "$pid" 2>/dev/null || true
    for ns in $lan $router $wan $lonely; do
      for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
      ip netns delete "$ns" 2>/dev/null || true
    done
    ;;
  *) echo "reach_netns: unknown command $cmd" >&2; exit 2 ;;
esac
