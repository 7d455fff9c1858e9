# Hosts made of namespaces, for tests of the daemon between hosts. Sourced
# by a script that already runs inside a user, network, mount and process
# namespace of its own (unshare -Urnmpu --fork --kill-child --mount-proc):
# that shell is the first host, each further host is a process sleeping in
# network, host-name and mount namespaces of its own, joined by veth pairs
# to a bridge in the first host. Every host gets its own copy of the
# installation, its own engine and its own hosts file; nothing asks the
# machine's resolver.
#
#   hosts_init WORK BUILD          hosts file lines come from HOSTS_LINES
#   host_add NAME ADDR/LEN         a host on the bridge (the first: this shell)
#   at NAME CMD...                 runs CMD on host NAME (FWDIR set)
#   host_start NAME [VAR=VAL...]   the engine and fwd of the host (fwd with
#                                  the settings given)
#   host_restart_fwd NAME [VAR=VAL...]

hosts_fail() { echo "hosts: $*" >&2; exit 2; }

hosts_init() {
  HW=$1
  HB=$2
  declare -gA HPID HADDR
  HFIRST=""
  printf '127.0.0.1 localhost\n%s\n' "$HOSTS_LINES" > "$HW/hosts"
  echo "nameserver 127.0.0.1" > "$HW/resolv.conf"
  ip link set lo up
  ip link add hbr0 type bridge || hosts_fail "no bridge"
  ip link set hbr0 up
}

# The installation copy of a host: the example one, fresh.
host_dir() {
  mkdir -p "$HW/$1"
  cp -a "$HB/fwdir/." "$HW/$1/"
  rm -rf "$HW/$1/run" "$HW/$1/state/"* "$HW/$1/log/"* "$HW/$1/tmp/"*
}

host_add() {
  local name=$1 addr=$2
  host_dir "$name"
  HADDR[$name]=${addr%/*}
  if [ -z "$HFIRST" ]; then
    HFIRST=$name
    hostname "$name"
    mount --bind "$HW/hosts" /etc/hosts || hosts_fail "hosts file"
    mount --bind "$HW/resolv.conf" /etc/resolv.conf 2>/dev/null || true
    ip addr add "$addr" dev hbr0
    return 0
  fi
  # A host: network, host-name and mount namespaces of its own.
  unshare -nmu sh -c "hostname $name; mount --bind $HW/hosts /etc/hosts; exec sleep 3600" &
  HPID[$name]=$!
  local i
  for i in $(seq 250); do
    [ "$(readlink /proc/${HPID[$name]}/ns/net)" != "$(readlink /proc/$$/ns/net)" ] &&
      [ "$(cat /proc/${HPID[$name]}/comm)" = sleep ] && break
    sleep 0.02
  done
  ip link add "v$name" type veth peer name eth0 netns "${HPID[$name]}" || hosts_fail "veth of $name"
  ip link set "v$name" master hbr0
  ip link set "v$name" up
  nsenter -t "${HPID[$name]}" -n ip link set lo up
  nsenter -t "${HPID[$name]}" -n ip addr add "$addr" dev eth0
  nsenter -t "${HPID[$name]}" -n ip link set eth0 up
}

at() {
  local name=$1
  shift
  if [ "$name" = "$HFIRST" ]; then
    env FWDIR="$HW/$name" PATH="$HW/$name/bin:$PATH" "$@"
  else
    nsenter -t "${HPID[$name]}" -n -u -m env FWDIR="$HW/$name" PATH="$HW/$name/bin:$PATH" "$@"
  fi
}

host_start() {
  at "$1" "$HW/$1/bin/fwengine" -D || hosts_fail "the engine of $1 did not start"
  host_fwd "$@"
}
host_restart_fwd() {
  local pid
  pid=$(cat "$HW/$1/log/fwd.pid" 2>/dev/null) && kill "$pid" 2>/dev/null
  while [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  host_fwd "$@"
}
host_fwd() {
  local name=$1
  shift
  at "$name" env "$@" "$HW/$name/bin/fw" fwd -A >"$HW/fwd.$name.out" 2>"$HW/fwd.$name.err" ||
    hosts_fail "fwd of $name did not start: $(cat "$HW/fwd.$name.err")"
}
