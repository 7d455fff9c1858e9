#!/usr/bin/env bash
# lab.sh BUILD_DIR [--flip N]: the example gateway for real.
#
# Network namespaces mirror the example object database: the gateway fw-gw
# with le0 (192.0.2.1, to the Internet: border-router 192.0.2.254 and the
# hosts behind it), le1 (10.1.0.1, the LAN: admin-pc, a workstation and the
# firewalled db-host) and le2 (172.16.1.1, the DMZ: web, mailhost,
# nameserver). The gateway's engine takes the forwarded and local packets
# of le0-le2 from the netfilter queue, and db-host runs an engine of its
# own; both get the example rule base with "fw load gateway.W", and the
# address of each selects its own code. Servers listen on the services the
# rule base names; the connections of intent.tab are tried for real and
# what happened is compared with what the rule base says.
#
# --flip N installs the rule base with rule N's action turned (accept to
# drop, anything else to accept), to show that a wrong policy is caught.
#
# Everything runs in a user, network, mount and process namespace of its
# own: when the lab ends, however it ends, the kernel ends every process
# and with them every namespace, interface and queue rule. Nothing touches
# the machine's own network. Exit status: 0 when every connection went as
# the rule base says, 1 on a mismatch, 2 when the lab could not be built,
# 77 when this machine cannot make network namespaces.
set -u
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --inner ]; then
  build=$(cd "${1:?usage: lab.sh BUILD_DIR [--flip N]}" && pwd)
  shift
  flip=0
  if [ "${1:-}" = --flip ]; then flip=${2:?--flip needs a rule number}; fi
  for t in unshare nsenter ip iptables-nft ping; do
    command -v $t >/dev/null || { echo "lab: $t is not installed: left out"; exit 77; }
  done
  if ! unshare -Urnpmfu --mount-proc true 2>/dev/null; then
    echo "lab: no network namespaces here: left out"
    exit 77
  fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/fwlab.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # The installations of the gateway and of db-host: fresh copies of the
  # example one, with the lab's short UDP time-out.
  for h in gw db; do
    mkdir -p "$work/$h"
    cp -a "$build/fwdir/." "$work/$h/"
    rm -rf "$work/$h/run" "$work/$h/state/"* "$work/$h/log/"*
    sed -i 's/:udptimeout ([0-9]*)/:udptimeout (3)/' "$work/$h/conf/objects.C"
    if [ "$flip" != 0 ]; then
      awk -v n="$flip" '
        /^\t:rule \(/ { rule++ }
        rule == n && /^\t\t:action \(/ { inact = 1; print; next }
        inact && /^\t\t\t: / {
          if ($0 ~ /: accept$/) sub(/: accept$/, ": drop"); else sub(/: [a-z]+$/, ": accept")
          inact = 0
        }
        { print }' "$work/$h/conf/gateway.W" > "$work/$h/conf/gateway.W.flip"
      mv "$work/$h/conf/gateway.W.flip" "$work/$h/conf/gateway.W"
    fi
  done
  [ "$flip" != 0 ] && echo "lab: rule $flip's action turned in the rule base installed"
  unshare -Urnpmfu --mount-proc --kill-child bash "$0" --inner "$build" "$work"
  exit $?
fi

# ---- inside the lab's namespaces: this shell is the gateway ----
build=$2
work=$3
labnet=$build/tests/lab/labnet
export FWC_NORESOLVE=1
export PATH="$work/gw/bin:$PATH"
fail() { echo "lab: $*" >&2; exit 2; }
[ -x "$labnet" ] || fail "$labnet is not built"

# The lab's own host names and name service: the object database's hosts
# in a hosts file, and no name server but loopback, so that nothing here
# ever asks the machine's resolver.
hostname fw-gw
{
  echo "127.0.0.1 localhost"
  echo "192.0.2.1 fw-gw"
  echo "10.1.0.50 db-host"
  echo "10.1.0.10 admin-pc"
  echo "172.16.1.10 web"
  echo "172.16.1.25 mailhost"
  echo "172.16.1.53 nameserver"
  echo "198.51.100.53 isp-ns"
  echo "192.0.2.254 border-router"
} > "$work/hosts"
echo "nameserver 127.0.0.1" > "$work/resolv.conf"
mount --bind "$work/hosts" /etc/hosts || fail "cannot put the lab's hosts file in place"
# Without a resolv.conf (or with one that points nowhere) the resolver
# asks loopback as well.
mount --bind "$work/resolv.conf" /etc/resolv.conf 2>/dev/null || true

declare -A NS
# A namespace is a process that sleeps in network and host-name
# namespaces of its own.
mkns() {
  unshare -nu sleep 600 &
  NS[$1]=$!
  local i
  for i in $(seq 250); do
    [ "$(readlink /proc/${NS[$1]}/ns/net)" != "$(readlink /proc/$$/ns/net)" ] && return 0
    sleep 0.02
  done
  fail "namespace $1 was not made"
}
# at NS CMD...: runs CMD in namespace NS (gw: here).
at() {
  local ns=$1
  shift
  if [ "$ns" = gw ]; then "$@"; else nsenter -t "${NS[$ns]}" -n -u "$@"; fi
}
# link A IFA B IFB: a veth pair between namespaces A and B.
link() {
  ip link add "$2" type veth peer name "$4" netns "${NS[$3]}" || fail "veth $2-$4"
  if [ "$1" != gw ]; then ip link set "$2" netns "${NS[$1]}" || fail "veth $2"; fi
}

for n in outside lan db dmz; do mkns $n; done
at db hostname db-host
link gw le0 outside eth0
link gw le1 lan l0
link lan ldb db eth0
link gw le2 dmz eth0

set -e
# The gateway.
ip link set lo up
ip addr add 192.0.2.1/24 dev le0
ip addr add 10.1.0.1/16 dev le1
ip addr add 172.16.1.1/24 dev le2
for i in le0 le1 le2; do ip link set $i up; done
ip route add default via 192.0.2.254
echo 1 > /proc/sys/net/ipv4/ip_forward
for i in all default le0 le1 le2; do echo 0 > /proc/sys/net/ipv4/conf/$i/rp_filter; done
# The Internet: border-router, two hosts, isp-ns, and the addresses the
# spoofing cases send from.
at outside ip link set lo up
at outside ip addr add 192.0.2.254/24 dev eth0
at outside ip link set eth0 up
for a in 203.0.113.7 203.0.113.8 198.51.100.53 10.1.0.99 172.16.1.99; do at outside ip addr add $a/32 dev lo; done
at outside ip route add 10.1.0.0/16 via 192.0.2.1
at outside ip route add 172.16.1.0/24 via 192.0.2.1
# The LAN: one wire (a bridge) with admin-pc, a workstation and a
# visitor's laptop on it, and db-host.
at lan ip link set lo up
at lan ip link add br0 type bridge
at lan ip link set l0 master br0
at lan ip link set ldb master br0
for i in l0 ldb br0; do at lan ip link set $i up; done
at lan ip addr add 10.1.0.10/16 dev br0
at lan ip addr add 10.1.0.20/16 dev br0
at lan ip addr add 192.168.77.5/24 dev br0
at lan ip route add default via 10.1.0.1
at db ip link set lo up
at db ip addr add 10.1.0.50/16 dev eth0
at db ip link set eth0 up
at db ip route add default via 10.1.0.1
at db ip route add 192.168.77.0/24 dev eth0
# The DMZ.
at dmz ip link set lo up
for a in 172.16.1.10 172.16.1.25 172.16.1.53; do at dmz ip addr add $a/24 dev eth0; done
at dmz ip link set eth0 up
at dmz ip route add default via 172.16.1.1
set +e

# Servers: each prints "serving" once it listens.
udp_timeout=3
serve() {
  local ns=$1
  shift
  at "$ns" "$labnet" serve "$@" > "$work/serve.$ns" 2>&1 &
}
serve outside tcp:203.0.113.7:80 tcp:203.0.113.7:21 tcp:203.0.113.7:6000 udplate:198.51.100.53:53:$((udp_timeout + 2))
serve lan tcp:10.1.0.20:22 tcp:10.1.0.20:40020 tcp:10.1.0.20:40021
serve db tcp:0.0.0.0:22 tcp:0.0.0.0:5432
serve dmz tcp:0.0.0.0:22 tcp:0.0.0.0:25 tcp:0.0.0.0:53 tcp:0.0.0.0:80 tcp:0.0.0.0:443 udp:172.16.1.53:53
serve gw tcp:0.0.0.0:22
for ns in outside lan db dmz gw; do
  for i in $(seq 250); do grep -q serving "$work/serve.$ns" 2>/dev/null && break; sleep 0.02; done
  grep -q serving "$work/serve.$ns" || fail "servers in $ns: $(cat "$work/serve.$ns")"
done

# The filter engines, and "fw queue on" handing them the traffic: the
# gateway's takes what le0-le2 receive, forward and send; db-host's what
# its eth0 receives and sends.
FWDIR=$work/gw fwengine -D -q 7 || fail "the gateway's engine did not start"
at db env FWDIR="$work/db" fwengine -D -q 8 || fail "db-host's engine did not start"
FWDIR=$work/gw fw queue on -q 7 > "$work/queue.gw" 2>&1 || fail "fw queue on on the gateway: $(cat "$work/queue.gw")"
at db env FWDIR="$work/db" fw queue on -q 8 > "$work/queue.db" 2>&1 ||
  fail "fw queue on on db-host: $(cat "$work/queue.db")"
# Each collects its engine's log.
FWDIR=$work/gw fw fwd -w -A 2>"$work/fwd.err" || fail "fwd did not start: $(cat "$work/fwd.err")"
at db env FWDIR="$work/db" fw fwd -w -A 2>"$work/fwd.err" || fail "fwd on db-host did not start: $(cat "$work/fwd.err")"

install_policy() {
  (cd "$work/gw/conf" && FWDIR=$work/gw fw load gateway.W) > "$work/load.gw" 2>&1 ||
    fail "fw load on the gateway: $(cat "$work/load.gw")"
  (cd "$work/db/conf" && at db env FWDIR="$work/db" fw load gateway.W) > "$work/load.db" 2>&1 ||
    fail "fw load on db-host: $(cat "$work/load.db")"
}
echo "==> fw load gateway.W on fw-gw and on db-host (generated, compiled, read, saved, installed)"
install_policy
grep -e '^Installing' -e '^Loading' -e 'Done' "$work/load.gw" | head -5
export FWDIR=$work/gw

# fw log -f follows the log from here on.
fw log -n -f > "$work/follow.out" 2>&1 &
follow=$!

# ---- the connections ----
declare -a C_PHASE C_FROM C_SRC C_DST C_SVC C_WANT C_WHY
n=0
while IFS='|' read -r phase from src dst svc want why; do
  phase=$(echo $phase)
  case "$phase" in ''|'#'*) continue ;; esac
  C_PHASE[n]=$phase C_FROM[n]=$(echo $from) C_SRC[n]=$(echo $src) C_DST[n]=$(echo $dst)
  C_SVC[n]=$(echo $svc) C_WANT[n]=$(echo $want) C_WHY[n]=$(echo $why)
  n=$((n + 1))
done < "$here/intent.tab"

# How long an answer may take before the connection counts as dropped:
# long enough for a lost first packet to be sent again on a busy machine.
wait_ms=3000
# try I: one connection; its verdict goes to $work/case.I.
try() {
  local i=$1 src=${C_SRC[$1]} sport="" proto port
  case "$src" in *:*) sport=${src#*:} src=${src%:*} ;; esac
  proto=${C_SVC[$i]%/*} port=${C_SVC[$i]#*/}
  local out=$work/case.$i
  case "$proto" in
    tcp) at "${C_FROM[$i]}" "$labnet" tcp -t $wait_ms -s "$src" ${sport:+-p $sport} "${C_DST[$i]}" "$port" ;;
    udp) at "${C_FROM[$i]}" "$labnet" udp -t $wait_ms -s "$src" ${sport:+-p $sport} "${C_DST[$i]}" "$port" ;;
    udp-late) at "${C_FROM[$i]}" "$labnet" udp -t $wait_ms -s "$src" -l $(((udp_timeout + 3) * 1000)) "${C_DST[$i]}" "$port" ;;
    tcp-reload) at "${C_FROM[$i]}" "$labnet" tcp -t $wait_ms -s "$src" -w "$work/reloaded" "${C_DST[$i]}" "$port" ;;
    icmp)
      local p
      p=$(at "${C_FROM[$i]}" ping -n -c 1 -W 3 -I "$src" "${C_DST[$i]}" 2>&1)
      if [ $? = 0 ]; then echo accept
      elif echo "$p" | grep -q -i -e unreachable -e prohibited; then echo reject
      else echo drop; fi ;;
    *) echo "error: service ${C_SVC[$i]}" ;;
  esac > "$out" 2>&1
}

for phase in $(printf '%s\n' "${C_PHASE[@]}" | sort -un); do
  pids=()
  for ((i = 0; i < n; i++)); do
    [ "${C_PHASE[i]}" = "$phase" ] || continue
    try $i &
    pids+=($!)
    # A connection made before the policy goes in again: reinstall once
    # it is up, then let its server speak.
    if [ "${C_SVC[i]%/*}" = tcp-reload ]; then
      for t in $(seq 750); do [ -e "$work/reloaded.ready" ] && break; [ -s "$work/case.$i" ] && break; sleep 0.02; done
      if [ -e "$work/reloaded.ready" ]; then
        echo "==> fw load gateway.W again, with a connection open"
        install_policy
        touch "$work/reloaded"
      fi
    fi
  done
  wait "${pids[@]}"
done

# ---- what happened ----
mismatches=0
echo
echo "==> connections: what the rule base says, what happened"
printf '%-15s %-15s %-14s %-8s %-8s %s\n' FROM TO SERVICE INTENDED HAPPENED "WHY"
for ((i = 0; i < n; i++)); do
  got=$(head -1 "$work/case.$i" 2>/dev/null)
  [ -n "$got" ] || got="(nothing)"
  mark=""
  if [ "$got" != "${C_WANT[i]}" ]; then
    mark="  <== MISMATCH"
    mismatches=$((mismatches + 1))
  fi
  printf '%-15s %-15s %-14s %-8s %-8s %s%s\n' "${C_SRC[i]}" "${C_DST[i]}" "${C_SVC[i]}" "${C_WANT[i]}" "$got" "${C_WHY[i]}" "$mark"
done

echo
echo "==> fw stat -long on fw-gw (TOTAL REJECT DROP ACCEPT LOG per interface and direction)"
fw stat -long
echo
echo "==> fw stat -long on db-host"
at db env FWDIR="$work/db" fw stat -long

# A logged connection now must reach fw log -f within a second (tried
# twice, from two source ports, so that one stall of a loaded machine does
# not count).
followed=no
for sport in 47001 47002; do
  at outside "$labnet" tcp -t $wait_ms -s 203.0.113.8 -p $sport 172.16.1.10 80 > /dev/null
  for t in $(seq 50); do
    if grep -q "src 203\.0\.113\.8 dst 172\.16\.1\.10 proto tcp service http s_port $sport" "$work/follow.out"; then
      followed=yes
      break
    fi
    sleep 0.02
  done
  [ $followed = yes ] && break
done
kill $follow 2>/dev/null
echo
echo "==> fw log -n -c accept: the last connections the gateway accepted and logged (formats short and long)"
fw log -n -c accept | tail -6
echo
echo "==> fw log -n -c drop: the last it dropped and logged, alerts among them"
fw log -n -c drop | tail -10
echo
echo "==> fw log -n on db-host: admin-pc's ssh accounted (rule 8), the visitor's rejected with a mail alert (rule 7)"
at db env FWDIR="$work/db" fw log -n | grep -v -e ' ctl ' | tail -4

echo
echo "==> fw log -n -f: the record of a new logged connection shown within a second: $followed"
[ "$followed" = yes ] || mismatches=$((mismatches + 1))
# Records the log must hold, with their interfaces and formats.
logcheck() {
  local where=$1 what=$2 pattern=$3
  if grep -q -E -- "$pattern" "$work/log.$where"; then
    echo "logged on $where: $what"
  else
    echo "NOT logged on $where: $what  <== MISMATCH"
    mismatches=$((mismatches + 1))
  fi
}
fw log -n > "$work/log.fw-gw" 2>&1
at db env FWDIR="$work/db" fw log -n > "$work/log.db-host" 2>&1
echo
echo "==> what the logs must hold"
logcheck fw-gw "http to web accepted, format short (rule 2)" \
  'accept +[0-9.]+ +>le0 src 203\.0\.113\.7 dst 172\.16\.1\.10 proto tcp service http s_port [0-9]+$'
logcheck fw-gw "ssh to web from outside dropped, format long (rule 10)" \
  'drop +[0-9.]+ +>le0 src 203\.0\.113\.7 dst 172\.16\.1\.10 proto tcp service ssh s_port [0-9]+ len [0-9]+ rule'
logcheck fw-gw "the spoofed LAN source on le0 dropped with a spoof alert" \
  'drop +[0-9.]+ +>le0 spoofalert src 10\.1\.0\.99 '
logcheck fw-gw "ssh to the gateway dropped with an alert (rule 1)" \
  'drop +[0-9.]+ +>le1 alert src 10\.1\.0\.20 dst 10\.1\.0\.1 proto tcp service ssh'
logcheck db-host "admin-pc's ssh accounted with its rule (rule 8)" \
  'accept +10\.1\.0\.50 +>eth0 src 10\.1\.0\.10 dst 10\.1\.0\.50 proto tcp service ssh rule 8 bytes'
logcheck db-host "the visitor rejected with a mail alert (rule 7)" \
  'reject +10\.1\.0\.50 +>eth0 mail src 192\.168\.77\.5 '

fw kill fwd >/dev/null 2>&1
at db env FWDIR="$work/db" fw kill fwd >/dev/null 2>&1
echo
if [ $mismatches = 0 ]; then
  echo "all connections as the rule base says"
  exit 0
fi
echo "$mismatches mismatches"
exit 1
