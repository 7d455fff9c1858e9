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

step "fw putkey: the management station admin-pc and the gateway share a secret (read from standard input), on a copy of the installation"
keys="$work/keys"
mkdir -p "$keys/conf" "$keys/lib"
cp "$FWDIR/conf/objects.C" "$keys/conf/"
echo "a shared secret" | FWDIR=$keys fw putkey -v admin-pc
ls -l "$keys/conf"
FWDIR=$keys fw putkey -p abc admin-pc || echo "(exit status $?)"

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

step "remote management: in namespaces of the demo's own, the station admin-pc loads the example rule base onto the gateway fw-gw through fw-gw's daemon (S/KEY both ways) and asks its status"
"$repo/tests/remote/remote_test.sh" "$build" demo || echo "(left out: $?)"

# Packets decided by the engine's interpreter: captures replayed, then live
# traffic in network namespaces of the demo's own.
caps="$repo/engine/tests/captures"
step "fw replay: the example policy gateway.pf decides captured packets as if they came in on le0 (UDP rejected and logged, SSH from untrusted hosts dropped with an alert and 64 packet bytes)"
(cd "$work" && FWTMP="$work" fwc gateway.pf >/dev/null 2>&1)
FWTMP="$work" fw replay -i le0 gateway "$caps/dhcp-rfc4388.pcap" | sed -n '1,4p;12,13p;$p'
FWTMP="$work" fw replay -i le0 gateway "$caps/ssh.pcap" | sed -n '1,2p;$p'
step "fw replay -s: the installed local state (gateway.pf) on the same capture, outbound: everything accepted"
fw replay -s -d out "$caps/ssh.pcap" | tail -1
step "fw replay -x: an expectations file (one verdict or skip per packet, here what the replay said, with packet 2 changed to accept): the packet that differs is named and the status is 1"
FWTMP="$work" fw replay -i le0 gateway "$caps/dhcp-rfc4388.pcap" |
  awk '/^[0-9]+ skip:/ { print "skip"; next } /^[0-9]+ / { for (i = 2; i <= NF; i++) if ($i ~ /^(accept|reject|drop|hold|vanish)$/) { print $i; break } }' |
  sed '2s/.*/accept/' > "$work/exp"
FWTMP="$work" fw replay -q -i le0 -x "$work/exp" gateway "$caps/dhcp-rfc4388.pcap" || echo "(exit status $?)"
step "the example rule base compiled with -O0 and -O4: the same verdict from the same rule on every packet of the kept captures"
mkdir -p "$work/o0" "$work/o4"
fw gen "$FWDIR/conf/gateway.W" > "$work/gw.pf"
FWTMP="$work/o0" fwc -O0 "$work/gw.pf" >/dev/null 2>&1
FWTMP="$work/o4" fwc -O4 "$work/gw.pf" >/dev/null 2>&1
for o in o0 o4; do
  for c in "$caps"/*.pcap*; do FWTMP="$work/$o" fw replay -i le0 -h 192.0.2.1 gw "$c"; done > "$work/$o.out"
done
echo "$(wc -l < "$work/o0.out") lines at -O0 and $(wc -l < "$work/o4.out") at -O4: $(cmp -s "$work/o0.out" "$work/o4.out" && echo identical || echo DIFFERENT)"

step "fw queue on -n -q 7: the kernel rules that would hand this host's traffic to the engine on queue 7 (printed, not installed; fails closed)"
fw queue on -n -q 7

step "a large rule base: 10,000 rules (source address, TCP port, accept), about 190,000 code words, past the default code limit of 32768; the example installation raises it in \$FWDIR/conf/sys.conf, and the engine's loader indexes the rules by their fields"
grep codelimit "$FWDIR/conf/sys.conf"
awk 'BEGIN { print "#include \"base.def\""
  for (r = 0; r < 10000; r++) printf "accept ip_src = 11.0.%d.%d, tcp, dport = %d;\n", int(r / 256), r % 256, 1000 + r % 50
  print "drop;" }' > "$work/large.pf"
(cd "$work" && fw load large.pf) 2>&1 | grep -e '^Loading' -e '^Done'
echo "installed: $(grep -c '^[0-9a-f]' "$FWDIR/state/local.fc") code words"
fw stat | head -2

step "live: fwengine -q 7 in a network namespace, a veth pair to a peer namespace, iptables sending veth0's packets to queue 7, a policy loaded with fw load"
live() {
  set -eu
  ip link set lo up
  unshare -n sleep 60 &
  peer=$!
  sleep 0.2
  ip link add veth0 type veth peer name veth1 netns "$peer"
  ip addr add 10.9.0.1/24 dev veth0
  ip link set veth0 up
  nsenter -t "$peer" -n sh -c 'ip link set lo up; ip addr add 10.9.0.2/24 dev veth1; ip link set veth1 up'
  iptables-nft -A INPUT -i veth0 -j NFQUEUE --queue-num 7
  iptables-nft -A OUTPUT -o veth0 -j NFQUEUE --queue-num 7
  export FWDIR="$1"
  fwengine -D -q 7
  cat > "$FWDIR/live.pf" <<'POLICY'
#include "base.def"
conns = dynamic expires 60 refresh;
accept icmp;
accept tcp, dport = 7001, record <ip_src, ip_dst, sport, dport> in conns;
accept tcp, <ip_src, ip_dst, sport, dport> in conns;
accept tcp, <ip_dst, ip_src, dport, sport> in conns;
reject tcp, dport = 7002;
drop;
POLICY
  (cd "$FWDIR" && fw load live.pf 2>&1) | grep -e '^Loading' -e '^Done'
  nc -lk 10.9.0.1 7001 >/dev/null 2>&1 &
  server=$!
  sleep 0.2
  in_peer() { nsenter -t "$peer" -n "$@"; }
  in_peer ping -c 1 -W 2 10.9.0.1 >/dev/null && echo "ping 10.9.0.1: answered (icmp accepted)"
  in_peer nc -z -w 1 10.9.0.1 7001 && echo "tcp to port 7001: connected (accepted, replies through conns)"
  in_peer nc -z -w 1 10.9.0.1 7002 || echo "tcp to port 7002: refused at once (the engine answered the reject with a reset)"
  in_peer nc -z -w 1 10.9.0.1 7003 || echo "tcp to port 7003: no answer (dropped)"
  echo "fw stat -long (TOTAL REJECT DROP ACCEPT LOG per interface and direction):"
  fw stat -long | grep -e HOST -e veth0
  echo "packets the kernel queued: INPUT $(iptables-nft -L INPUT -v -x -n | awk '/NFQUEUE/ {print $1}'), OUTPUT $(iptables-nft -L OUTPUT -v -x -n | awk '/NFQUEUE/ {print $1}') (the reset the engine sent is its own and not counted)"
  kill "$server" "$(cat "$FWDIR/log/fwengine.pid")"
  sleep 0.3
  in_peer ping -c 1 -W 1 10.9.0.1 >/dev/null || echo "engine stopped: ping not answered (the kernel drops what the queue rules send it)"
  kill "$peer"
}
if [ -n "$netns" ] && command -v iptables-nft >/dev/null && command -v nc >/dev/null; then
  livedir=$(mktemp -d)
  cp -a "$FWDIR/." "$livedir/"
  rm -rf "$livedir/run" "$livedir/state" "$livedir/log/"*.pid
  export -f live
  unshare -Urn bash -c 'live "$1"' live "$livedir" || echo "(live steps failed: $?)"
  rm -rf "$livedir"
else
  echo "(no network namespaces, iptables-nft or nc here: live steps left out)"
fi

# User authentication on the example gateway fw-gw: the rule base with
# authentication rules loaded, fwd collecting the log, and one dialogue per
# user and scheme through build/fwauth/fwauthtry, each outcome logged with
# the matched rule's track; Unix passwords come from a test password
# database (nss_wrapper), token cards from a PAM service of the
# installation (here pam_wrapper's test module), never from this machine.
step "user authentication: fw load auth.W (its authentication rules go to \$FWDIR/database/authrules.C), fwd collecting the log"
touch "$FWDIR/conf/fwauthd.conf"
$netns "$FWDIR/bin/fw" fwd -w -A 2>/dev/null
fw load "$FWDIR/conf/auth.W" 2>&1 | grep -e '^Loading' -e '^Done' || true
echo "authrules.C: $(grep -c ':action' "$FWDIR/database/authrules.C") rules"
# The installation replaced the user database with the policy's image: the
# management station's download builds it again, S/KEY accounts included.
"$fwadb" build "$repo/fwauth/examples/users.C" fw-gw
export FW_AUTH_HOST=fw-gw FW_AUTH_FAIL_DELAY_MS=300
try="$build/fwauth/fwauthtry"
auth_try() { echo "--- fwauthtry $*"; $netns env "${wrap[@]}" "$try" -p 40001 "$@" || true; }
wrap=()
step "alice (internal password) telnets from admin-pc through the gateway to web; then with a wrong password"
printf "alice's password\nweb\n" | auth_try -s 10.1.0.10 -S telnet alice
printf "guess\n" | auth_try -s 10.1.0.10 -S telnet alice
step "bob (S/KEY: the next one-time password of his chain) asks for ftp to web"
seq=$(awk '$1 == "bob" { print $2 - 1 }' "$FWDIR/database/fwuserauth.keys")
otp=$(echo "bob's pass phrase" | "$fwadb" otp "$seq" fw0001 | head -1)
printf "%s\nweb\n" "$otp" | auth_try -s 10.1.0.10 -S ftp bob
step "a password typed at the login prompt: an unknown user, logged as UNKNOWN"
printf "" | auth_try -s 10.1.0.10 -S telnet "alice's password"
nsswrap=/usr/lib/x86_64-linux-gnu/libnss_wrapper.so
if [ -r "$nsswrap" ]; then
  step "carol (Unix password) from a test password database, not this machine's"
  echo "carol:x:5001:5001:Carol:/nonexistent:/bin/false" > "$work/passwd"
  echo "carol:x:5001:" > "$work/group"
  echo 'carol:$y$j9T$abcdefghijklmnop$rCk4JOPd4EJ3IOHvBGaPph8FQ4/jbl43wEiKTJ4web2:19000:0:99999:7:::' > "$work/shadow"
  wrap=(LD_PRELOAD=$nsswrap NSS_WRAPPER_PASSWD=$work/passwd NSS_WRAPPER_GROUP=$work/group NSS_WRAPPER_SHADOW=$work/shadow)
  printf "carol-pw\nmailhost\n" | auth_try -s 10.1.0.10 -S http carol
  wrap=()
fi
matrix=/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so
if [ -r "$matrix" ]; then
  step "erin (token card, client authentication: no destination asked) through the PAM service \$FWDIR/conf/pam.d/fwtoken (a test module and its code file)"
  mkdir -p "$FWDIR/conf/pam.d"
  echo "erin:314159:fwtoken" > "$work/tokens"
  printf 'auth required %s passdb=%s\naccount required %s passdb=%s\n' "$matrix" "$work/tokens" "$matrix" "$work/tokens" > "$FWDIR/conf/pam.d/fwtoken"
  printf "314159\n" | auth_try -n -s 10.1.0.10 -S Unknown erin
fi
step "alice logs in through the authenticated Telnet server (fw as in.atelnetd, loopback, an ephemeral port) to the gateway itself: its own Telnet daemon for this one connection (here a stand-in, ATELNET_CMD)"
printf '#!/bin/sh\necho "fw-gw Telnet daemon (stand-in): you said:"\nhead -1\n' > "$work/telnetd"
chmod +x "$work/telnetd"
if [ -n "$netns" ]; then
  $netns sh -c 'ip link set lo up && ip addr add 192.0.2.1/32 dev lo && ATELNET_CMD="$1" "$2" "$3" "$4" alice "alice'"'"'s password" fw-gw "hello through atelnetd"' \
    sh "$work/telnetd" python3 "$repo/scripts/atelnetdemo.py" "$FWDIR/bin/fw" || echo "(failed: $?)"
else
  echo "(no network namespaces here: left out)"
fi
step "fw log: the outcomes with user, rule and reason, in the formats of the installed policy"
sleep 0.5
fw log -n | grep -e ' user ' | tail -9
fw kill fwd
unset FW_AUTH_HOST FW_AUTH_FAIL_DELAY_MS

# The example gateway for real: the rule base of the example installation
# on a gateway and a database host in network namespaces of the lab's own,
# the connections it speaks of tried and compared with what it says. The
# demo fails when one goes otherwise.
step "the example gateway for real (tests/lab): fw-gw and db-host in network namespaces, fw load gateway.W on each, the connections of tests/lab/intent.tab tried"
set +e
"$repo/tests/lab/lab.sh" "$build"
rc=$?
set -e
if [ $rc = 77 ]; then
  echo "(the lab was left out on this machine)"
elif [ $rc != 0 ]; then
  exit $rc
fi
