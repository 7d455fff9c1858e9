#!/usr/bin/env bash
# install.sh BUILD_DIR: cmake --install into a temporary DESTDIR, then the
# installed tree at work: its layout and modes, a second installation that
# keeps the configuration, fw ver, the systemd units (systemd-analyze
# verify, where it exists), and in network namespaces of the test's own
# the installed fwengine deciding live traffic with a policy installed by
# the installed fw load once "fw queue on" hands it over, and "fw queue off"
# giving the decisions back to the kernel. Exit status 0, 1 on a failure,
# 77 (skipped) for the live part where namespaces cannot be made.
set -u
here=$(cd "$(dirname "$0")" && pwd)
fails=0
check() {  # check WHAT COMMAND...: counts a failure when COMMAND fails
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fails=$((fails + 1)); fi
}

if [ "${1:-}" = --inner ]; then
  # ---- in the namespaces: FWDIR is the installed tree ----
  root=$2
  export FWDIR=$root PATH=$root/bin:$PATH FWC_NORESOLVE=1
  ip link set lo up
  unshare -n sleep 60 &
  peer=$!
  for i in $(seq 100); do
    [ "$(readlink /proc/$peer/ns/net)" != "$(readlink /proc/$$/ns/net)" ] && break
    sleep 0.02
  done
  ip link add veth0 type veth peer name veth1 netns "$peer" || exit 2
  ip addr add 10.9.0.1/24 dev veth0
  ip addr add 10.9.0.3/24 dev veth0
  ip addr add fd00:9::1/64 dev veth0 nodad
  ip link set veth0 up
  nsenter -t "$peer" -n sh -c 'ip link set lo up; ip addr add 10.9.0.2/24 dev veth1; ip addr add fd00:9::2/64 dev veth1 nodad; ip link set veth1 up'
  ping_from_peer() { nsenter -t "$peer" -n ping -n -c 1 -W 2 "$1" >/dev/null 2>&1; }
  drops() { fw stat -long | awk '/>veth0 / { print $(NF - 2) }'; }
  no() { ! "$@"; }
  cat > "$root/tmp/pings.pf" <<'POLICY'
#include "base.def"
accept icmp, [20:1] = 8, ip_dst = 10.9.0.1;
accept icmp, [20:1] = 0, ip_src = 10.9.0.1;
drop;
POLICY
  check "installed fwengine -D -q 3 starts" fwengine -D -q 3
  check "installed fw load of a policy" sh -c "cd '$root/tmp' && fw load pings.pf > load.out 2>&1 || { cat load.out; exit 1; }"
  check "no queue rules before fw queue on: the kernel answers ping to 10.9.0.3" ping_from_peer 10.9.0.3
  check "fw queue on -q 3" sh -c "fw queue on -q 3 > queue.out 2>&1 || { cat queue.out; exit 1; }"
  check "fw queue status says on" sh -c "fw queue status > /dev/null"
  check "queued: the policy accepts ping to 10.9.0.1" ping_from_peer 10.9.0.1
  check "queued: the policy drops ping to 10.9.0.3" no ping_from_peer 10.9.0.3
  before=$(drops)
  check "queued: IPv6 is dropped by the engine" no ping_from_peer fd00:9::1
  check "fw stat counts the IPv6 drop" test "$(drops)" -gt "${before:-0}"
  # veth0 is longer than the four letters the columns once assumed.
  aligned() { fw stat -long | awk 'NR == 1 { p = index($0, "POLICY") } NR > 1 && index($0, "pings") != p { bad = 1 } END { exit bad || NR < 2 }'; }
  check "fw stat -long keeps its columns for a five-letter interface" aligned
  check "fw queue off" sh -c "fw queue off > /dev/null"
  check "fw queue status says off" sh -c "! fw queue status > /dev/null"
  check "after fw queue off the kernel answers ping to 10.9.0.3 again" ping_from_peer 10.9.0.3
  # While queued, the engine dropped the peer's neighbour solicitations too:
  # its cache holds fd00:9::1 as unreachable until it is asked again.
  nsenter -t "$peer" -n ip -6 neigh flush all >/dev/null 2>&1
  check "and IPv6" ping_from_peer fd00:9::1
  # Fail closed: queued, and no engine.
  fw queue on -q 3 > /dev/null 2>&1
  fw kill fwengine
  for i in $(seq 100); do [ -e "$root/log/fwengine.pid" ] || break; sleep 0.05; done
  check "queued without an engine: ping to 10.9.0.1 is dropped (fail closed)" no ping_from_peer 10.9.0.1
  fw queue off > /dev/null
  check "fw queue off restores it" ping_from_peer 10.9.0.1
  kill "$peer"
  exit $((fails > 0))
fi

build=$(cd "${1:?usage: install.sh BUILD_DIR}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/fwinstall.XXXXXX")
trap 'rm -rf "$work"' EXIT
dest=$work/dest
root=$dest/opt/fw
DESTDIR=$dest cmake --install "$build" --prefix /opt/fw > "$work/install.log" 2>&1 ||
  { cat "$work/install.log"; echo "FAILED: cmake --install"; exit 1; }

for f in bin/fw bin/fwc bin/fwengine bin/fwd bin/fwstat lib/base.def conf/objects.C conf/sys.conf \
         share/man/man8/fw.8 share/man/man8/fw-queue.8 share/man/man5/kestrel.5 \
         share/bash-completion/completions/fw lib/systemd/system/fwengine.service lib/systemd/system/fwd.service \
         lib/systemd/system/fwqueue.service; do
  check "installed $f" test -e "$root/$f"
done
for d in state log tmp database conf run; do
  check "$d/ owner-only" test "$(stat -c %a "$root/$d")" = 700
done
check "no state, no log yet" test -z "$(ls -A "$root/state")$(ls -A "$root/log")"
check "the units name the installation" grep -q '^ExecStart=/opt/fw/bin/fwengine -D -q 0$' "$root/lib/systemd/system/fwengine.service"

# A second installation keeps the configuration.
echo "le0.in" > "$root/conf/sys.conf"
DESTDIR=$dest cmake --install "$build" --prefix /opt/fw > "$work/install2.log" 2>&1
check "a second installation keeps conf/sys.conf" test "$(cat "$root/conf/sys.conf")" = le0.in

check "installed fw ver" sh -c "FWDIR='$root' '$root/bin/fw' ver | grep -q Version"
check "installed fw --help names the installation's sys.conf" sh -c "'$root/bin/fw' --help | grep -q '$root/conf/sys.conf'"
check "bash completion loads" bash -c "source '$root/share/bash-completion/completions/fw' && complete -p fw >/dev/null"

if command -v systemd-analyze > /dev/null; then
  mkdir -p "$work/units"
  for u in fwengine fwd fwqueue; do
    sed "s|/opt/fw|$root|g" "$root/lib/systemd/system/$u.service" > "$work/units/$u.service"
  done
  check "systemd-analyze verify" sh -c "cd '$work/units' && systemd-analyze verify --man=no fwengine.service fwd.service fwqueue.service > '$work/verify.log' 2>&1 || { cat '$work/verify.log'; exit 1; }"
else
  echo "skipped: systemd-analyze is not installed"
fi

live=0
for t in unshare nsenter ip iptables-nft ping; do command -v $t > /dev/null || live=77; done
unshare -Urnmpu --fork --kill-child --mount-proc true 2>/dev/null || live=77
if [ $live = 77 ]; then
  echo "skipped: no network namespaces or tools for the live part"
  [ $fails = 0 ] && exit 77
else
  unshare -Urnmpu --fork --kill-child --mount-proc bash "$0" --inner "$root" || fails=$((fails + 1))
fi
[ $fails = 0 ] && echo "the installed tree works" && exit 0
echo "$fails failures"
exit 1
