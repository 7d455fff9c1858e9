#!/usr/bin/env bash
# wrong_policy.sh BUILD_DIR: the lab with rule 2 of the rule base turned
# from accept to drop must name exactly what rule 2 speaks of (http and
# https from outside to web, and the log record of the accepted http) and
# exit with status 1; and,
# like every run of the lab, leave no file or process behind.
set -u
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
TMPDIR=$tmp "$here/lab.sh" "$1" --flip 2 > "$tmp/out" 2>&1
status=$?
[ $status = 77 ] && { cat "$tmp/out"; exit 77; }
ok=true
if [ $status != 1 ]; then echo "FAIL: exit status $status, not 1"; ok=false; fi
# Rule 2's two connections, and the accepted http record it would log.
grep 'MISMATCH' "$tmp/out" | awk '/^[0-9]/ { print $1, $2, $3; next } { print }' > "$tmp/got"
printf '%s\n' "203.0.113.7 172.16.1.10 tcp/80" "203.0.113.7 172.16.1.10 tcp/443" \
  "NOT logged on fw-gw: http to web accepted, format short (rule 2)  <== MISMATCH" > "$tmp/want"
if ! cmp -s "$tmp/got" "$tmp/want"; then
  echo "FAIL: the mismatches named are not rule 2's:"
  cat "$tmp/got"
  ok=false
fi
grep -q '^3 mismatches$' "$tmp/out" || { echo "FAIL: no count of 3 mismatches"; ok=false; }
left=$(ls -A "$tmp" | grep -v -x -e out -e got -e want)
[ -z "$left" ] || { echo "FAIL: the lab left $left behind"; ok=false; }
if pgrep -f "$tmp/" > /dev/null; then echo "FAIL: processes of the lab still run"; pgrep -af "$tmp/"; ok=false; fi
$ok || { cat "$tmp/out"; exit 1; }
echo "the wrong policy was caught: rule 2's connections named, status 1, nothing left behind"
