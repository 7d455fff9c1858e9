#!/usr/bin/env bash
# remote_test.sh BUILD_DIR [skey|vnta|demo]: the management station admin-pc
# runs fw load, stat, stat -long, tab, unload and dbload against the real
# daemon of the gateway fw-gw, and fw-gw fetches its policy from admin-pc's
# daemon, with the peers proving themselves by the given method. Hosts are
# namespaces (hosts.sh). Exit status 0 on success, 1 on a failure, 77 when
# this machine cannot make namespaces.
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inner ]; then
  build=$(cd "${1:?usage: remote_test.sh BUILD_DIR [skey|vnta]}" && pwd)
  method=${2:-skey}
  for t in unshare nsenter ip; do
    command -v $t >/dev/null || { echo "remote: $t is not installed: left out"; exit 77; }
  done
  unshare -Urnmpu --fork --mount-proc true 2>/dev/null || { echo "remote: no namespaces here: left out"; exit 77; }
  work=$(mktemp -d "${TMPDIR:-/tmp}/fwremote.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  unshare -Urnmpu --fork --kill-child --mount-proc bash "$0" --inner "$build" "$work" "$method"
  exit $?
fi
build=$2
work=$3
method=$4
short=0
if [ "$method" = demo ]; then method=skey; short=1; fi
. "$here/hosts.sh"
export FWC_NORESOLVE=1 FWD_CLOSE_WAIT_MS=200 FWD_KEEPALIVE_MS=20
fails=0
check() {  # check WHAT CMD...: runs CMD, shows its output, counts a failure
  local what=$1
  shift
  echo "== $what"
  if ! "$@" > "$work/out" 2>&1; then
    cat "$work/out"
    echo "FAILED: $what"
    fails=$((fails + 1))
    return 1
  fi
  cat "$work/out"
}
expect() {  # expect PATTERN: the last output holds PATTERN
  grep -q -- "$1" "$work/out" || { echo "FAILED: output lacks '$1'"; fails=$((fails + 1)); }
}

# fw-gw shows the station the address the objects database gives first.
HOSTS_LINES="10.1.0.10 admin-pc
192.0.2.1 fw-gw"
hosts_init "$work" "$build"
host_add admin-pc 10.1.0.10/16
host_add fw-gw 192.0.2.1/24
ip route add 192.0.2.0/24 dev hbr0
at fw-gw ip route add 10.1.0.0/16 dev eth0

# Both sides ask the method for every command.
for h in admin-pc fw-gw; do
  sed -i "s#^CLIENT: refresh/none \*/skey#CLIENT: refresh/none */$method#; s#^masters: \*/skey#masters: */$method\nfw-gw: fetch/$method#" \
    "$work/$h/lib/control.map"
done
echo "shared-secret-1" | at admin-pc fw putkey fw-gw >/dev/null 2>&1
echo "shared-secret-1" | at fw-gw fw putkey admin-pc >/dev/null 2>&1
host_start admin-pc
host_start fw-gw

cd "$work/admin-pc/conf"
# (Keep-alives every 20 ms: the station says "Please wait..." while the
# gateway installs.)
check "fw load gateway.W fw-gw" at admin-pc fw load gateway.W fw-gw && expect "Loading Security Policy on fw-gw succeeded"
expect "Please wait..."
check "fw stat fw-gw" at admin-pc fw stat fw-gw && expect "gateway"
if [ $short = 1 ]; then
  exit $fails
fi
# What the station prints for fw-gw is what fw-gw prints for itself.
check "fw stat -long -i fw-gw admin-pc" at admin-pc fw stat -long -i fw-gw admin-pc && expect "fw-gw"
grep '^fw-gw' "$work/out" | sed 's/^fw-gw  */H /' > "$work/remote.stat"
at fw-gw fw stat -long -i fw-gw | grep '^fw-gw' | sed 's/^fw-gw  */H /' > "$work/local.stat"
if ! [ -s "$work/local.stat" ] || ! cmp -s "$work/local.stat" "$work/remote.stat"; then
  echo "FAILED: remote and local fw stat -long differ"; diff "$work/local.stat" "$work/remote.stat"; fails=$((fails + 1))
fi
check "fw tab -t connections fw-gw" at admin-pc fw tab -t connections fw-gw && expect "connections"
check "fw dbload fw-gw" at admin-pc fw dbload fw-gw && expect "Database Loading on fw-gw succeed"
check "fw fetch admin-pc (on fw-gw)" at fw-gw fw fetch admin-pc && expect "succeeded"
# fw-gw holds no state saved for admin-pc: its daemon serves none, whatever
# addresses the request names.
echo "== fw fetch fw-gw (on admin-pc): nothing saved for admin-pc there"
at admin-pc fw fetch fw-gw > "$work/out" 2>&1 && { echo "FAILED: fetch served"; fails=$((fails + 1)); }
cat "$work/out"
expect "No state saved"
check "fw stat fw-gw after the fetch" at admin-pc fw stat fw-gw && expect "gateway"
check "fw unload fw-gw" at admin-pc fw unload fw-gw
check "fw stat fw-gw after the unload" at admin-pc fw stat fw-gw
grep -q "gateway" "$work/out" && { echo "FAILED: policy still installed after unload"; fails=$((fails + 1)); }
# A second load goes through as well (the daemon took the first child back).
check "fw load gateway.W fw-gw again" at admin-pc fw load gateway.W fw-gw && expect "succeeded"
# A sanitizer build's daemons report nothing.
if grep -l 'Sanitizer\|runtime error' "$work"/fwd.*.err 2>/dev/null; then
  grep -h -A5 'Sanitizer\|runtime error' "$work"/fwd.*.err | head -30
  fails=$((fails + 1))
fi
if [ $fails -ne 0 ]; then
  echo "--- fwd of fw-gw:"; tail -30 "$work/fwd.fw-gw.err"
  echo "remote ($method): $fails failed"
  exit 1
fi
echo "remote ($method): all passed"
