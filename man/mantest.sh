#!/usr/bin/env bash
# mantest.sh BUILD_DIR: every manual page renders without a warning, and the
# page of each command lists the options (or commands) its --help lists, in
# the same order. Exit status 77 where man is not installed.
set -u
build=$1
command -v man >/dev/null || { echo "man is not installed: left out"; exit 77; }
export FWDIR=$build/fwdir MANWIDTH=100 MAN_DISABLE_SECCOMP=1
bin=$FWDIR/bin
fail=0
# The first word of each item of an option list: --help indents items by
# two blanks, man by seven.
help_items() { awk '/^(Options|Commands):$/ { on = 1; next } on && /^$/ { on = 0 } on && /^  [^ ]/ { print $1 }'; }
page_items() {
  awk '/^(OPTIONS|COMMANDS)$/ { on = 1; next } /^[A-Z]/ { on = 0 } on && /^       [^ ]/ { print $1 }' |
    grep -v -x -e '--help'
}
n=0
for page in "$build"/man/man5/*.5 "$build"/man/man8/*.8; do
  n=$((n + 1))
  warn=$(man -l --warnings -P cat "$page" 2>&1 >/dev/null)
  if [ -n "$warn" ]; then
    echo "$page: warnings: $warn"
    fail=1
  fi
  name=$(basename "$page" .8)
  case "$page" in *.5) continue ;; esac
  case $name in
  fw) continue ;;
  fwc) cmd=("$bin/fwc") ;;
  fwd) cmd=("$bin/fwd") ;;
  fwengine) cmd=("$bin/fwengine") ;;
  fw-*) cmd=("$bin/fw" "${name#fw-}") ;;
  *) echo "$page: no command for this page"; fail=1; continue ;;
  esac
  want=$("${cmd[@]}" --help | help_items)
  got=$(man -l -P cat "$page" 2>/dev/null | page_items)
  if [ "$want" != "$got" ]; then
    echo "$name: the page's options differ from ${cmd[*]} --help:"
    diff <(echo "$want") <(echo "$got")
    fail=1
  fi
done
# Every command of the master usage text has its page.
for w in $("$bin/fw" --help | awk '/^Also available:/ { on = 1; next } /^Usage:/ || on { for (i = 1; i <= NF; i++) if ($i == "fw" || $i ~ /^fw[a-z]+$/) { print ($i == "fw" ? $(i + 1) : $i); break } }'); do
  case $w in fwc | fwd | fwengine) p=$w ;; *) p=fw-$w ;; esac
  [ -f "$build/man/man8/$p.8" ] || { echo "no page $p.8 for $w"; fail=1; }
done
[ "$n" -gt 20 ] || { echo "only $n pages"; fail=1; }
[ $fail = 0 ] && echo "$n pages render cleanly and agree with --help"
exit $fail
