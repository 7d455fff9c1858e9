#!/usr/bin/env bash
# mkfwdir.sh FW_BINARY REPO_FWDIR DEST [PROGRAM...]
# Lays out a fresh example installation directory: the repository's conf/,
# lib/ and doc/ files, empty database/, state/, tmp/ and log/, and bin/ with
# fw, the names under which it is started, and the other programs given
# (the filter engine fwengine).
set -eu
fw=$1 src=$2 dest=$3
shift 3
rm -rf "$dest"
mkdir -p "$dest"/{conf,database,state,tmp,log,lib,bin,doc}
for d in conf lib doc database; do
  if [ -d "$src/$d" ]; then cp -R "$src/$d/." "$dest/$d/"; fi
done
cp "$fw" "$dest/bin/fw"
for name in fwd fwstat in.atelnetd in.aclientd in.aftpd in.ahttpd; do
  ln -s fw "$dest/bin/$name"
done
for prog in "$@"; do
  cp "$prog" "$dest/bin/"
done
if [ -d "$src/bin" ]; then cp -R "$src/bin/." "$dest/bin/"; fi
