#!/usr/bin/env bash
# runfuzz.sh FUZZER SEED_DIR WORK_DIR SECONDS
# Replays every kept input of SEED_DIR, then fuzzes for SECONDS seconds with a
# scratch corpus in WORK_DIR. A crash leaves its input in WORK_DIR/crashes;
# copy it into SEED_DIR so that it stays a regression case.
set -eu
fuzzer=$1 seeds=$2 work=$3 secs=$4
mkdir -p "$seeds" "$work/corpus" "$work/crashes"
exec "$fuzzer" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -artifact_prefix="$work/crashes/" -print_final_stats=0 "$work/corpus" "$seeds"
