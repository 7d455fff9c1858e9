#!/usr/bin/env bash
# fwd_remote_bench.sh BUILD_DIR: the management service's speed between two
# hosts made of namespaces (tests/remote/hosts.sh), in one run:
#   - "fw load" of a policy of 10,000 rules (each drops one port) from the
#     station onto the gateway through its daemon, beside the same load run
#     on the gateway itself; best of 3 each. Goal: remote within 1.3x.
#   - status calls to the gateway's daemon, one connection and one S/KEY
#     proof each (fwdpoke rstat, in one process; S/KEY, then vnta), beside "nft list ruleset"
#     run on the gateway (a whole process each). Goal: >= 500 calls/s.
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inner ]; then
  build=$(cd "${1:?usage: fwd_remote_bench.sh BUILD_DIR}" && pwd)
  work=$(mktemp -d "${TMPDIR:-/tmp}/fwrbench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  unshare -Urnmpu --fork --kill-child --mount-proc bash "$0" --inner "$build" "$work"
  exit $?
fi
build=$2
work=$3
. "$here/../tests/remote/hosts.sh"
export FWC_NORESOLVE=1 FWD_CLOSE_WAIT_MS=200
HOSTS_LINES="10.1.0.10 admin-pc
192.0.2.1 fw-gw"
hosts_init "$work" "$build"
host_add admin-pc 10.1.0.10/16
host_add fw-gw 192.0.2.1/24
ip route add 192.0.2.0/24 dev hbr0
at fw-gw ip route add 10.1.0.0/16 dev eth0
echo "bench-secret-1" | at admin-pc fw putkey fw-gw >/dev/null 2>&1
echo "bench-secret-1" | at fw-gw fw putkey admin-pc >/dev/null 2>&1
at admin-pc "$HW/admin-pc/bin/fwengine" -D
host_start fw-gw
for h in admin-pc fw-gw; do
  { for i in $(seq 10000); do echo "drop [22:2] = $i;"; done; echo "accept;"; } > "$HW/$h/conf/bench.pf"
done
now() { date +%s.%N; }
best() {  # best HOST CMD...: the best of 3 runs in seconds
  local h=$1 b=999 t0 t
  shift
  for i in 1 2 3; do
    t0=$(now)
    at "$h" sh -c "cd '$HW/$h/conf' && $*" > "$work/out" 2>&1 || { echo "failed: $*" >&2; cat "$work/out" >&2; exit 1; }
    t=$(echo "$(now) - $t0" | bc)
    b=$(echo "if ($t < $b) $t else $b" | bc)
  done
  echo "$b"
}
remote=$(best admin-pc fw load bench.pf fw-gw)
local=$(best fw-gw fw load bench.pf)
printf '10,000 rules, whole "fw load" (compile, save, install), best of 3:\n'
printf '  remote (station -> gateway daemon)  %6.3f s\n' "$remote"
printf '  local (on the gateway)              %6.3f s\n' "$local"
printf 'remote / local: %.2f (goal: at most 1.3)\n' "$(echo "$remote / $local" | bc -l)"

echo "status calls, one connection each (fwdpoke rstat):"
printf '  skey: '; at admin-pc "$build/fwd/fwdpoke" fw-gw 256 rstat 500
for h in admin-pc fw-gw; do sed -i 's#/skey#/vnta#g' "$HW/$h/lib/control.map"; done
host_restart_fwd fw-gw
printf '  vnta: '; at admin-pc "$build/fwd/fwdpoke" fw-gw 256 rstat 500
n=200
t0=$(now)
for i in $(seq $n); do at fw-gw nft list ruleset > /dev/null 2>&1; done
t=$(echo "$(now) - $t0" | bc)
printf 'nft list ruleset on the gateway: %.0f runs/s (reference; goal of the status calls: >= 500/s)\n' \
  "$(echo "$n / $t" | bc -l)"
