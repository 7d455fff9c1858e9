#!/usr/bin/env bash
# demo.sh BUILD_DIR: runs the system's main flow on a fresh example
# installation laid out under BUILD_DIR/fwdir.
set -eu
build=$1
export FWDIR=$(cd "$build/fwdir" && pwd)
export PATH="$FWDIR/bin:$PATH"
# Compiles look names up in the local databases only, never as host names,
# so the demo sends no name query (fwc -n does the same for one run).
export FWC_NORESOLVE=1
step() { printf '\n==> %s\n' "$*"; }
# The filter engine of the example installation runs for the whole demo and
# is stopped however the demo ends.
stop_engine() {
  if [ -f "$FWDIR/log/fwengine.pid" ]; then kill "$(cat "$FWDIR/log/fwengine.pid")" 2>/dev/null || true; fi
}

step "fwengine -D: the filter engine of the example installation, serving the filter device on \$FWDIR/run/fw0"
trap stop_engine EXIT
fwengine -D
echo "fwengine runs as process $(cat "$FWDIR/log/fwengine.pid")"
ls -l "$FWDIR/run/fw0" | cut -c1-10
step "a second engine on the same socket is refused"
fwengine || echo "(exit status $?)"

step "fw ver"
fw ver

step "fw (no arguments): the usage text"
fw || true

step "fw nosuch: an unknown command"
fw nosuch || true

step "fwc: compile the example policy fwc/examples/gateway.pf (preprocessed, including \$FWDIR/lib/base.def)"
repo=$(cd "$(dirname "$0")/.." && pwd)
if env -u FWTMP fwc "$repo/fwc/examples/gateway.pf"; then verdict="compiled"; else verdict="FAILED"; fi
step "the listing: \$FWDIR/tmp/gateway.fc"
cat "$FWDIR/tmp/gateway.fc"
step "the table file \$FWDIR/tmp/gateway.ft and the log-format file \$FWDIR/tmp/gateway.lg"
cat "$FWDIR/tmp/gateway.ft" "$FWDIR/tmp/gateway.lg"
step "verdict: gateway.pf $verdict"

step "fw gen: the policy script of the example rule base \$FWDIR/conf/gateway.W (rules only)"
work=$(mktemp -d)
trap 'rm -rf "$work"; stop_engine' EXIT
fw gen "$FWDIR/conf/gateway.W" > "$work/gateway_gen.pf"
sed -n '/^\/\/ Rule-Base And/,/^\/\/ Code for Last-Bounded/p' "$work/gateway_gen.pf"
step "fw gen: anti-spoofing of the example gateway (le1, le2: only their own networks; outside le0: anything but them)"
sed -n '/^\/\/ Interface access groups/,/^$/p' "$work/gateway_gen.pf"
step "fwc: compile the generated script"
if fwc "$work/gateway_gen.pf"; then verdict="compiled"; else verdict="FAILED"; fi
step "verdict: generated gateway_gen.pf $verdict"

step "the event loop: a listening socket (descriptor 1500), a client child sending three lines, a 40 ms periodic timer, the child's exit signal scheduling a zero-delay timer"
"$build/fwd/fwevents"

step "the channel cipher: a management message enciphered with QRX1 and digested with keyed MD5, then deciphered"
echo "fw load of gateway.pf onto gw1" |
  "$build/fwcrypto/fwcrypt" QRX1 MD5 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f a0a1a2a3a4a5

step "fwadb build: the user database of fw-gw from the downloaded image fwauth/examples/users.C"
fwadb="$build/fwauth/fwadb"
"$fwadb" build "$repo/fwauth/examples/users.C" fw-gw
step "its records, and the S/KEY account of bob (owner-only file \$FWDIR/database/fwuserauth.keys)"
"$fwadb" list
ls -l "$FWDIR/database/fwuserauth.keys"
step "bob logs in with the one-time password for challenge 99, then tries the same password again"
otp=$(echo "bob's pass phrase" | "$fwadb" otp 99 fw0001 | head -1)
echo "one-time password: $otp"
"$fwadb" login bob "$otp" || true
"$fwadb" login bob "$otp" || true

cp "$repo/fwc/examples/gateway.pf" "$work/gateway.pf"
step "fw load gateway.pf: compiled, read back, saved as the local state and installed on every interface and direction"
(cd "$work" && fw load -v gateway.pf) 2>&1 | grep -v '^Read \|^Ret \|^Tables read'
step "the saved state: \$FWDIR/state (local.* through the link local.cur, switched in whole)"
ls -l "$FWDIR/state" | awk '$9 ~ /^local/ { print $9, $10, $11 }'
step "fw stat, fw stat -long -inactive"
fw stat
fw stat -l -i
step "fw tab -short, then the tables with at most 3 entries each"
fw tab -s
fw tab -m 3
step "fw unload all.all: the code removed from every interface and direction"
fw unload all.all
fw stat -s -i
step "fw fetch localhost: the saved state installed again"
fw fetch localhost
fw stat

# Log collection and the control commands. Everything stays on this
# machine: the daemon runs in a network namespace of its own when one can
# be made (nothing it looks up can reach a DNS server), and "fw log -n"
# prints addresses without looking names up.
netns=""
if command -v unshare >/dev/null && unshare -Urn true 2>/dev/null; then netns="unshare -Urn"; fi
stop_daemons() {
  fw kill fwd 2>/dev/null || true
  rm -rf "$work"
  stop_engine
}
trap stop_daemons EXIT
step "fw ctl iflist: the engine's interfaces; fw ctl pstat: its counters"
fw ctl iflist
fw ctl pstat
step "fw ctl debug install, fw ctl accept (accept everything, both directions), fw ctl kdebug (the engine's debug buffer)"
fw ctl debug install
fw ctl accept
fw ctl kdebug
fw ctl debug 0 >/dev/null
step "fwd -w -A: the daemon collecting the engine's log into \$FWDIR/log/fw.log (management service and alert daemon left out)"
$netns "$FWDIR/bin/fw" fwd -w -A 2>/dev/null
echo "fwd.pid: $(cat "$FWDIR/log/fwd.pid")"
step "fw fetch localhost: the saved policy installed again; the engine announces its log formats, fwd stores them"
fw fetch localhost
sleep 0.5
fw log -n
step "fw logswitch: the log renamed, fwd told to start a new one with the formats and interfaces again"
fw logswitch
sleep 0.5
ls "$FWDIR/log"
fw log -n
step "sample records of the installed policy's format \"short\" (\$FWDIR/state/local.lg), as the engine's log instruction will make them (build/fwlog/fwlogtool sample), shown by fw log"
"$build/fwlog/fwlogtool" sample "$work/sample.log" "$FWDIR/state/local.lg" 6
fw log -n "$work/sample.log"
step "fw log -c reject: the rejected ones only; -l: full dates"
fw log -n -l -c reject "$work/sample.log"
step "fw kill fwd"
fw kill fwd
