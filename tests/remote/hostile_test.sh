#!/usr/bin/env bash
# hostile_test.sh BUILD_DIR: the gateway's daemon against hostile and
# faulty peers: held and trickling connections from a rogue host (cut at
# the per-source cap and at the handshake's deadline, while the station is
# served), unknown commands and the empty command, a second load while one
# runs (busy), a load child killed in the middle (the next load taken,
# "tmp" clean) and one stopped (killed after its bound). Hosts are namespaces (hosts.sh). 0, 1 on a failure, 77 when
# this machine cannot make namespaces.
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inner ]; then
  build=$(cd "${1:?usage: hostile_test.sh BUILD_DIR}" && pwd)
  for t in unshare nsenter ip; do
    command -v $t >/dev/null || { echo "hostile: $t is not installed: left out"; exit 77; }
  done
  unshare -Urnmpu --fork --mount-proc true 2>/dev/null || { echo "hostile: no namespaces here: left out"; exit 77; }
  work=$(mktemp -d "${TMPDIR:-/tmp}/fwhostile.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  unshare -Urnmpu --fork --kill-child --mount-proc bash "$0" --inner "$build" "$work"
  exit $?
fi
build=$2
work=$3
. "$here/hosts.sh"
export FWC_NORESOLVE=1 FWD_CLOSE_WAIT_MS=200
poke=$build/fwd/fwdpoke
fails=0
failed() { echo "FAILED: $*"; fails=$((fails + 1)); }
# new_child BEFORE: waits (10 s at most) for a child of fw-gw's fwd that is
# not in the list BEFORE (the load child; the daemon has other children),
# and prints its pid.
fwd_children() { pgrep -P "$(cat "$HW/fw-gw/log/fwd.pid")" | sort; }
new_child() {
  local i c
  for i in $(seq 100); do
    c=$(comm -13 <(echo "$1") <(fwd_children) | head -1)
    [ -n "$c" ] && { echo "$c"; return 0; }
    sleep 0.1
  done
  return 1
}

HOSTS_LINES="10.1.0.10 admin-pc
192.0.2.1 fw-gw
10.1.0.66 rogue"
hosts_init "$work" "$build"
host_add admin-pc 10.1.0.10/16
host_add fw-gw 192.0.2.1/24
host_add rogue 10.1.0.66/16
ip route add 192.0.2.0/24 dev hbr0
at fw-gw ip route add 10.1.0.0/16 dev eth0
at rogue ip route add 192.0.2.0/24 dev eth0
echo "shared-secret-1" | at admin-pc fw putkey fw-gw >/dev/null 2>&1
echo "shared-secret-1" | at fw-gw fw putkey admin-pc >/dev/null 2>&1
at admin-pc "$HW/admin-pc/bin/fwengine" -D
host_start fw-gw FWD_HANDSHAKE_MS=3000
cd "$work/admin-pc/conf"

echo "== 12 connections held by rogue: 4 cut at once (8 per source), the rest at the handshake's deadline"
at rogue "$poke" 192.0.2.1 256 hold 12 > "$work/hold" 2>&1 &
holder=$!
sleep 1
at admin-pc fw stat fw-gw > "$work/stat" 2>&1 || failed "fw stat while rogue holds connections: $(cat "$work/stat")"
wait $holder
cat "$work/hold"
grep -q "closed at once 4" "$work/hold" || failed "per-source cap"
s=$(sed -n 's/all closed after \([0-9]*\) s/\1/p' "$work/hold")
[ -n "$s" ] && [ "$s" -le 5 ] || failed "held connections not cut within the deadline + 1 s"

echo "== an unknown command, the empty command"
at rogue "$poke" 192.0.2.1 256 code 12345699 | tee "$work/r"
grep -q "reply -1 -1" "$work/r" || failed "unknown command"
at rogue "$poke" 192.0.2.1 256 code 0 | tee "$work/r"
grep -q "reply none" "$work/r" || failed "empty command"
echo "== a trickling peer is cut at the handshake's deadline"
at rogue "$poke" 192.0.2.1 256 trickle | tee "$work/r"
s=$(sed -n 's/closed after \([0-9]*\) s/\1/p' "$work/r")
[ -n "$s" ] && [ "$s" -le 4 ] || failed "trickling peer"
echo "== rogue is refused every command (deny)"
at rogue fw stat fw-gw > "$work/r" 2>&1
cat "$work/r"
grep -q "Failed to get interface status on fw-gw" "$work/r" || failed "rogue got a status"

echo "== a second load while one runs: busy"
host_restart_fwd fw-gw FW_FORK_SLEEP=4
at admin-pc fw load gateway.W fw-gw > "$work/load1" 2>&1 &
first=$!
sleep 2
at admin-pc fw load gateway.W fw-gw > "$work/load2" 2>&1
cat "$work/load2"
grep -q "daemon busy doing another load" "$work/load2" || failed "second load not refused as busy"
wait $first || failed "first load: $(cat "$work/load1")"

echo "== the load child killed mid-install: the next load is taken, tmp is clean"
before=$(fwd_children)
at admin-pc fw load gateway.W fw-gw > "$work/load3" 2>&1 &
first=$!
child=$(new_child "$before") || failed "no load child appeared"
sleep 0.5
[ -n "$child" ] && kill -KILL "$child"
wait $first && failed "a killed load reported success"
grep -i 'fail' "$work/load3"
sleep 0.5
ls "$HW/fw-gw/tmp" | grep -q '^local\.' && failed "tmp holds the killed load's files: $(ls "$HW/fw-gw/tmp")"
at admin-pc fw load gateway.W fw-gw > "$work/load4" 2>&1 || failed "load after the killed one: $(cat "$work/load4")"
at admin-pc fw stat fw-gw | tail -1

echo "== the load child stopped: killed after its bound, the next load taken"
host_restart_fwd fw-gw FW_FORK_SLEEP=1 FWD_LOAD_MAX_MS=4000
before=$(fwd_children)
at admin-pc fw load gateway.W fw-gw > "$work/load5" 2>&1 &
first=$!
child=$(new_child "$before") || failed "no load child appeared"
[ -n "$child" ] && kill -STOP "$child"
wait $first && failed "a stopped load reported success"
grep -i 'fail' "$work/load5"
at admin-pc fw load gateway.W fw-gw > "$work/load6" 2>&1 || failed "load after the stopped one: $(cat "$work/load6")"

# A sanitizer build's daemons report nothing.
if grep -l 'Sanitizer\|runtime error' "$work"/fwd.*.err 2>/dev/null; then
  grep -h -A5 'Sanitizer\|runtime error' "$work"/fwd.*.err | head -30
  fails=$((fails + 1))
fi
if [ $fails -ne 0 ]; then
  echo "--- fwd of fw-gw:"; tail -20 "$work/fwd.fw-gw.err"
  echo "hostile: $fails failed"
  exit 1
fi
echo "hostile: all passed"
