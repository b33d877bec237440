#!/usr/bin/env bash
# The peer lab: real UPnP media servers and renderers, each in a network
# namespace of its own, for the interop tests.
#
#   peers.sh up               build the lab, start the peers, wait until each
#                             answers over the protocol, write the env file
#   peers.sh down             stop the peers and remove the namespaces
#   peers.sh env              print the env file (source it to use the lab)
#   peers.sh stop NAME        stop one peer (its namespace stays)
#   peers.sh start NAME       start a stopped peer again and wait for it
#   peers.sh exec NAME CMD... run a command in one of the lab's namespaces
#                             (client, web, minidlna, gerbera, rygel,
#                             rygel-renderer, gmediarender)
#
# Topology: a hub namespace holds a bridge (multicast snooping off); every
# peer, the static web server and the client get a namespace with one veth
# link to it, an address in LQP_NET.0/24, a route for 224.0.0.0/4 over the
# link and no default route.  No interface of the lab exists in the namespace
# the script runs in, so no packet can leave the lab.
#
# Environment: LQP_DIR (state, media and logs; default /tmp/lqdmc-peers),
# LQP_NET (first three octets of the lab's /24; default 10.150.15),
# LQP_TIMEOUT (seconds to wait for readiness; default 120),
# LQP_PEERS (the peers to start; default all of them), LQP_RYGEL_TRANSCODE
# ("true": rygel offers its transcoded resources beside each original; for
# capturing fixtures, default false).
# Exit status: 0 done, 1 failed or refused, 77 skipped (no namespace support
# outside CI).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
lab=${LQP_DIR:-${TMPDIR:-/tmp}/lqdmc-peers}
net=${LQP_NET:-10.150.15}
timeout_s=${LQP_TIMEOUT:-120}
probe="$root/scripts/upnp-probe.py"

# name, last octet, role.  The role picks how the peer is started and what
# readiness means for it.
all_peers="minidlna gerbera rygel rygel-renderer gmediarender"
declare -A octet=([client]=10 [web]=40 [minidlna]=21 [gerbera]=22 [rygel]=23
                  [rygel-renderer]=31 [gmediarender]=32)
declare -A role=([minidlna]=server [gerbera]=server [rygel]=server
                 [rygel-renderer]=renderer [gmediarender]=renderer)
# Fixed UDNs where a peer lets us choose one (rygel makes its own).
declare -A fixed_udn=([minidlna]=uuid:4c510000-6d69-6e69-646c-6e6100000021
                      [gerbera]=uuid:4c510000-6765-7262-6572-610000000022
                      [gmediarender]=uuid:4c510000-676d-6564-6961-720000000032)
pkgs=(minidlna gerbera rygel rygel-playbin gmediarender gstreamer1.0-plugins-base
      gstreamer1.0-plugins-good ffmpeg iproute2 python3)

say() { printf 'peers: %s\n' "$*" >&2; }
die() { printf 'peers: %s\n' "$*" >&2; exit 1; }
upper() { local s=${1^^}; printf '%s' "${s//-/_}"; }

ns_inode() { stat -L -c %i "/run/netns/$1" 2>/dev/null; }
own_inode() { stat -L -c %i /proc/self/ns/net; }
init_inode() { stat -L -c %i /proc/1/ns/net 2>/dev/null || echo none; }

# The lab's namespace for a short name, from the record `up` keeps.
ns_of() {
  [ -f "$lab/namespaces" ] || die "no lab is up in $lab"
  awk -v n="$1" '$1 == n { print $2 }' "$lab/namespaces"
}

# Runs a command in a namespace of this lab, and nowhere else: the namespace
# must be one that `up` recorded, and it must not be the machine's own
# network namespace or the one this script runs in.
guard() {
  local name=$1 ns ino
  ns=$(ns_of "$name")
  [ -n "$ns" ] || die "refusing: '$name' is not a namespace of the lab in $lab"
  ino=$(ns_inode "$ns") || die "refusing: namespace $ns does not exist"
  if [ "$ino" = "$(init_inode)" ] || [ "$ino" = "$(own_inode)" ]; then
    die "refusing: namespace $ns is the machine's own network namespace, not one of the lab"
  fi
  [ "$ino" = "$(awk -v n="$name" '$1 == n { print $3 }' "$lab/namespaces")" ] ||
    die "refusing: namespace $ns is not the one the lab created"
  guarded=$ns
}

in_ns() {
  guard "$1"
  shift
  ip netns exec "$guarded" "$@"
}

# ---------------------------------------------------------------- teardown

# A PID is ours only while it still lives in the namespace we started it
# in; a zombie has finished (whoever inherited it reaps it in its own time).
ours() {
  [ "$(stat -L -c %i "/proc/$1/ns/net" 2>/dev/null)" = "$2" ] &&
    [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" != Z ]
}

# Stops the processes given as "PID INODE" lines: TERM to all, up to three
# seconds to finish, then KILL.
stop_pids() {
  local pid ino i live=()
  while read -r pid ino; do
    [ -n "$pid" ] || continue
    if ours "$pid" "$ino"; then
      kill -TERM "$pid" 2>/dev/null && live+=("$pid $ino")
    fi
  done
  for i in $(seq 30); do
    local still=()
    for p in "${live[@]}"; do
      ours $p && still+=("$p")
    done
    live=("${still[@]}")
    [ ${#live[@]} -eq 0 ] && return 0
    sleep 0.1
  done
  for p in "${live[@]}"; do
    say "killing ${p% *}: it did not stop on TERM"
    kill -KILL "${p% *}" 2>/dev/null || true
  done
}

teardown() {
  [ -d "$lab" ] || return 0
  # Only a directory that `up` made is removed.
  [ -f "$lab/namespaces" ] || die "$lab holds no lab (no namespaces record): left as it is"
  local name ns ino pid
  [ -f "$lab/pids" ] && awk '{ print $2, $3 }' "$lab/pids" | stop_pids
  if [ -f "$lab/namespaces" ]; then
    # Whatever still runs in a lab namespace was started there by a peer
    # (minidlna forks its scanner); it goes before its namespace does.
    while read -r name ns ino; do
      [ "$(ns_inode "$ns")" = "$ino" ] || continue
      for pid in $(ip netns pids "$ns" 2>/dev/null); do echo "$pid $ino"; done
    done < "$lab/namespaces" | stop_pids
    while read -r name ns ino; do
      [ "$(ns_inode "$ns")" = "$ino" ] || continue
      ip netns del "$ns" 2>/dev/null || say "could not remove namespace $ns"
    done < <(tac "$lab/namespaces")
  fi
  if [ "${LQP_KEEP:-0}" = 1 ]; then
    say "kept $lab (LQP_KEEP=1)"
  else
    rm -rf "$lab"
  fi
}

# ------------------------------------------------------------------ set-up

refuse_or_skip() {
  if [ "${CI:-}" = true ]; then
    die "$1 (the interop stage needs network namespaces in CI)"
  fi
  say "skipped: $1"
  exit 77
}

check_machine() {
  [ "$(id -u)" -eq 0 ] || refuse_or_skip "network namespaces need root"
  command -v ip >/dev/null || install_missing
  local probe_ns="lqp-check-$$"
  ip netns add "$probe_ns" 2>/dev/null || refuse_or_skip "this machine cannot create network namespaces"
  if ! ip -n "$probe_ns" link add lqpchk type bridge 2>/dev/null ||
     ! ip -n "$probe_ns" link add lqpa type veth peer name lqpb 2>/dev/null; then
    ip netns del "$probe_ns"
    refuse_or_skip "this machine has no bridge or veth support in network namespaces"
  fi
  ip netns del "$probe_ns"
  # The lab's /24 must not exist where the script runs: the lab would then
  # not be the only place that can reach it.
  if ip -4 route show | grep -q "^$net\.0/24\|^$net\.[0-9]* " ||
     ip -4 addr show | grep -q "inet $net\."; then
    die "refusing: $net.0/24 is already in use in this namespace; pick another with LQP_NET"
  fi
}

install_missing() {
  local missing=() p added_policy=0
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing ${missing[*]}"
  # Debian's maintainer scripts would start minidlna in this namespace;
  # a policy that refuses keeps every service down.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    added_policy=1
  fi
  local rc=0
  { apt-get -o DPkg::Lock::Timeout=300 update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
      --no-install-recommends "${missing[@]}"; } > "${TMPDIR:-/tmp}/lqp-apt.log" 2>&1 || rc=$?
  [ "$added_policy" = 1 ] && rm -f /usr/sbin/policy-rc.d
  if [ "$rc" -ne 0 ]; then
    tail -n 20 "${TMPDIR:-/tmp}/lqp-apt.log" >&2
    die "package installation failed"
  fi
}

# Turns IPv6 duplicate address detection off for one link of a lab
# namespace (nothing to do on a kernel without IPv6).
no_dad() {
  in_ns "$1" sh -c '[ ! -d /proc/sys/net/ipv6/conf/"$1" ] || echo 0 > /proc/sys/net/ipv6/conf/"$1"/accept_dad' \
    no_dad "$2"
}

# Creates one namespace and records it with its inode before anything else
# happens in it, so that teardown finds it on every path.
make_ns() {
  local name=$1 ns="lqp$$-$1"
  ip netns add "$ns"
  printf '%s %s %s\n' "$name" "$ns" "$(ns_inode "$ns")" >> "$lab/namespaces"
  # libupnp refuses to start while the link's IPv6 address is tentative:
  # links made from here on skip duplicate address detection.
  no_dad "$name" all
  no_dad "$name" default
  in_ns "$name" ip link set lo up
}

link_to_hub() {
  local name=$1 hubns peer
  hubns=$(ns_of hub)
  peer=$(ns_of "$name")
  ip -n "$hubns" link add "h${octet[$name]}" type veth peer name eth0 netns "$peer"
  no_dad "$name" eth0
  ip -n "$hubns" link set "h${octet[$name]}" master br0 up
  in_ns "$name" ip addr add "$net.${octet[$name]}/24" dev eth0
  in_ns "$name" ip link set eth0 up
  in_ns "$name" ip route add 224.0.0.0/4 dev eth0
}

build_net() {
  make_ns hub
  ip -n "$(ns_of hub)" link add br0 type bridge mcast_snooping 0
  ip -n "$(ns_of hub)" link set br0 up
  local n
  for n in client web $peers; do
    make_ns "$n"
    link_to_hub "$n"
  done
  # The lab must have no way out: no default route anywhere in it.
  for n in hub client web $peers; do
    [ -z "$(in_ns "$n" ip route show default)" ] || die "namespace $n has a default route"
  done
}

# Starts a daemon in a peer's namespace with its own HOME, records its PID.
start() {
  local name=$1 dir="$lab/$1"
  shift
  guard "$name"
  # No display here: the GStreamer renderers' automatic video sink is made
  # to pick the fake one, which keeps time as a screen would, instead of
  # one that needs a display and takes the renderer down without it.
  ip netns exec "$guarded" env HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" \
    XDG_DATA_HOME="$dir/data" XDG_RUNTIME_DIR="$dir/run" DBUS_SESSION_BUS_ADDRESS=disabled: \
    GST_PLUGIN_FEATURE_RANK=fakevideosink:MAX \
    "$@" < /dev/null >> "$dir/log" 2>&1 &
  # ip netns exec runs the command in its own process, so $! is the peer.
  printf '%s %s %s\n' "$name" "$!" "$(awk -v n="$name" '$1 == n { print $3 }' "$lab/namespaces")" \
    >> "$lab/pids"
}

peer_dirs() {
  local d
  for d in home config cache data run; do mkdir -p "$lab/$1/$d"; done
  chmod 700 "$lab/$1/run"
}

start_minidlna() {
  local d="$lab/minidlna"
  mkdir -p "$d/db" "$d/logs"
  cat > "$d/minidlna.conf" <<EOF
media_dir=$lab/media
port=8200
network_interface=eth0
friendly_name=lqp minidlna
uuid=${fixed_udn[minidlna]#uuid:}
db_dir=$d/db
log_dir=$d/logs
inotify=no
notify_interval=60
EOF
  start minidlna minidlnad -S -f "$d/minidlna.conf" -P "$d/minidlna.pid"
}

start_gerbera() {
  local d="$lab/gerbera"
  cat > "$d/config.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<config version="2" xmlns="http://mediatomb.cc/config/2">
  <server>
    <ui enabled="no"/>
    <name>lqp gerbera</name>
    <udn>${fixed_udn[gerbera]}</udn>
    <home>$d/home</home>
    <webroot>/usr/share/gerbera/web</webroot>
    <alive>180</alive>
    <storage>
      <sqlite3 enabled="yes"><database-file>gerbera.db</database-file></sqlite3>
    </storage>
  </server>
  <import hidden-files="no">
    <scripting script-charset="UTF-8">
      <common-script>/usr/share/gerbera/js/common.js</common-script>
      <playlist-script>/usr/share/gerbera/js/playlists.js</playlist-script>
      <virtual-layout type="builtin"/>
    </scripting>
    <autoscan use-inotify="no">
      <directory location="$lab/media" mode="timed" level="full" interval="86400" recursive="yes" hidden-files="no"/>
    </autoscan>
  </import>
</config>
EOF
  start gerbera gerbera -c "$d/config.xml" -m "$d/home" -e eth0 -p 49152
}

rygel_conf() {
  # Every plugin is named: the user file overrides /etc/rygel.conf, which
  # enables the Tracker plugins.
  local me=$1 pb=$2
  cat <<EOF
[general]
ipv6=false
enable-transcoding=${LQP_RYGEL_TRANSCODE:-false}
interface=eth0
port=49152
log-level=*:3
allow-upload=false
allow-deletion=false
acl-fallback-policy=true
[MediaExport]
enabled=$me
title=lqp rygel
uris=$lab/media
extract-metadata=true
monitor-changes=false
virtual-folders=true
[Playbin]
enabled=$pb
title=lqp rygel renderer
[Tracker]
enabled=false
[Tracker3]
enabled=false
[LMS]
enabled=false
[GstLaunch]
enabled=false
[MPRIS]
enabled=false
[External]
enabled=false
[Ruih]
enabled=false
EOF
}

start_rygel() {
  rygel_conf true false > "$lab/rygel/config/rygel.conf"
  start rygel rygel -n eth0
}

start_rygel_renderer() {
  rygel_conf false true > "$lab/rygel-renderer/config/rygel.conf"
  start rygel-renderer rygel -n eth0
}

start_gmediarender() {
  # No sound card and no display here: fake sinks that keep time, so
  # position advances.
  start gmediarender gmediarender -I eth0 -p 49152 -u "${fixed_udn[gmediarender]#uuid:}" \
    -f "lqp gmediarender" --gstout-audiopipe="fakesink sync=true" --gstout-videopipe="fakesink sync=true" \
    --logfile=stdout
}

start_web() {
  start web python3 -m http.server 8080 --bind "$net.${octet[web]}" --directory "$lab/web"
}

# ---------------------------------------------------------------- readiness

probe() { in_ns client env LQP_NETNS_INODES="$(awk '{print $3}' "$lab/namespaces" | tr '\n' ' ')" \
            python3 "$probe" "$@"; }

# One readiness attempt for a peer; on success its facts are in $lab/ready/.
try_ready() {
  local name=$1 ip=$net.${octet[$1]} st reply loc desc udn ctl want got
  case ${role[$name]} in
    server) st=urn:schemas-upnp-org:device:MediaServer:1 ;;
    renderer) st=urn:schemas-upnp-org:device:MediaRenderer:1 ;;
  esac
  reply=$(probe msearch --st "$st" --wait 2 --want "$ip" 2>/dev/null |
          python3 -c 'import json,sys
for l in sys.stdin:
    r = json.loads(l)
    if r["addr"] == sys.argv[1]: print(r["location"]); break' "$ip") || return 1
  loc=$reply
  [ -n "$loc" ] || { echo "no M-SEARCH reply from $ip" > "$lab/$name/why"; return 1; }
  desc=$(probe desc "$loc" 2>&1) || { echo "$desc" > "$lab/$name/why"; return 1; }
  udn=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["udn"])' "$desc")
  if [ "${role[$name]}" = server ]; then
    ctl=$(python3 -c 'import json,sys
d = json.loads(sys.argv[1])
print("".join([s["control"] for s in d["services"] if ":service:ContentDirectory:" in s["type"]][:1]))' "$desc")
    [ -n "$ctl" ] || { echo "no ContentDirectory in $loc" > "$lab/$name/why"; return 1; }
    # Indexed: every folder of the media tree lists in full (servers scan
    # after they announce, and report partial listings meanwhile).
    got=$(probe indexed "$ctl" "$name" "$lab/media" 2>&1) || { echo "$got" > "$lab/$name/why"; return 1; }
  fi
  mkdir -p "$lab/ready"
  printf '%s\n%s\n%s\n' "$udn" "$loc" "$ip" > "$lab/ready/$name"
}

wait_ready() {
  local deadline=$(( $(date +%s) + timeout_s )) pending=$1 next n
  while [ -n "$pending" ]; do
    next=""
    for n in $pending; do
      try_ready "$n" || next="$next $n"
    done
    pending=${next# }
    [ -z "$pending" ] && break
    if [ "$(date +%s)" -ge "$deadline" ]; then
      for n in $pending; do
        say "not ready: $n: $(cat "$lab/$n/why" 2>/dev/null || echo 'no answer')"
        tail -n 15 "$lab/$n/log" | sed 's/^/    /' >&2 || true
      done
      return 1
    fi
    sleep 1
  done
}

write_env() {
  local n u e="$lab/env.tmp"
  {
    printf 'LQP_DIR=%q\n' "$lab"
    printf 'LQP_NET=%q\n' "$net"
    printf 'LQP_MEDIA=%q\n' "$lab/media"
    printf 'LQP_PEERS=%q\n' "$peers"
    printf 'LQP_CLIENT_NS=%q\n' "$(ns_of client)"
    printf 'LQP_NETNS_INODES=%q\n' "$(awk '{print $3}' "$lab/namespaces" | tr '\n' ' ')"
    printf 'LQP_WEB_URL=%q\n' "http://$net.${octet[web]}:8080/"
    for n in $peers; do
      u=$(upper "$n")
      mapfile -t f < "$lab/ready/$n"
      printf 'LQP_%s_ROLE=%q\n' "$u" "${role[$n]}"
      printf 'LQP_%s_UDN=%q\n' "$u" "${f[0]}"
      printf 'LQP_%s_DESC=%q\n' "$u" "${f[1]}"
      printf 'LQP_%s_IP=%q\n' "$u" "${f[2]}"
      printf 'LQP_%s_NS=%q\n' "$u" "$(ns_of "$n")"
    done
  } > "$e"
  mv "$e" "$lab/env"
}

up() {
  peers=${LQP_PEERS:-$all_peers}
  local n
  for n in $peers; do [ -n "${role[$n]:-}" ] || die "unknown peer '$n' (known: $all_peers)"; done
  check_machine
  install_missing
  if [ -e "$lab" ]; then
    die "refusing: $lab exists (a lab is up or was left behind): run 'peers.sh down' first"
  fi
  mkdir -p "$lab"
  trap 'rc=$?; if [ $rc -ne 0 ]; then say "set-up failed, tearing down"; teardown; fi; exit $rc' EXIT
  trap 'exit 130' INT TERM
  : > "$lab/namespaces"
  : > "$lab/pids"
  for n in web $peers; do mkdir -p "$lab/$n"; peer_dirs "$n"; done
  python3 "$root/scripts/gen-media.py" "$lab" >&2
  build_net
  start_web
  for n in $peers; do "start_${n//-/_}"; done
  local t0
  t0=$(date +%s)
  wait_ready "$peers"
  write_env
  trap - EXIT INT TERM
  say "up in $(( $(date +%s) - t0 )) s: $peers; env in $lab/env"
}

# Stops one peer of a running lab, by its recorded PIDs and whatever else
# runs in its namespace; the namespace and its link stay.
stop_peer() {
  local name=$1 n pid ino
  [ -n "${role[$name]:-}" ] || die "unknown peer '$name' (known: $all_peers)"
  guard "$name"
  awk -v n="$name" '$1 == n { print $2, $3 }' "$lab/pids" | stop_pids
  ino=$(ns_inode "$guarded")
  for pid in $(ip netns pids "$guarded"); do echo "$pid $ino"; done | stop_pids
  awk -v n="$name" '$1 != n' "$lab/pids" > "$lab/pids.tmp" && mv "$lab/pids.tmp" "$lab/pids"
  rm -f "$lab/ready/$name"
}

start_peer() {
  local name=$1
  [ -n "${role[$name]:-}" ] || die "unknown peer '$name' (known: $all_peers)"
  [ -f "$lab/env" ] || die "no lab is up in $lab"
  ! awk -v n="$name" '$1 == n { f = 1 } END { exit !f }' "$lab/pids" || die "$name is running"
  peers=$(. "$lab/env"; echo "$LQP_PEERS")
  "start_${name//-/_}"
  wait_ready "$name"
  write_env
}

case ${1:-} in
  up) up ;;
  down) teardown ;;
  env)
    [ -f "$lab/env" ] || die "no lab is up in $lab"
    cat "$lab/env" ;;
  stop)
    [ $# -eq 2 ] || die "usage: peers.sh stop NAME"
    stop_peer "$2" ;;
  start)
    [ $# -eq 2 ] || die "usage: peers.sh start NAME"
    start_peer "$2" ;;
  exec)
    [ $# -ge 3 ] || die "usage: peers.sh exec NAME CMD..."
    name=$2
    shift 2
    [ "$name" != hub ] || die "refusing: nothing runs in the hub"
    if [ -f "$lab/env" ]; then set -a; . "$lab/env"; set +a; fi
    in_ns "$name" "$@" ;;
  *) sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
