#!/usr/bin/env bash
# demo.sh BUILD_DIR: runs the system's main flow on a fresh example
# installation laid out under BUILD_DIR/fwdir.
set -eu
build=$1
export FWDIR=$(cd "$build/fwdir" && pwd)
export PATH="$FWDIR/bin:$PATH"
step() { printf '\n==> %s\n' "$*"; }

step "fw ver"
fw ver

step "fw (no arguments): the usage text"
fw || true

step "fw nosuch: an unknown command"
fw nosuch || true
