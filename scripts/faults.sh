#!/usr/bin/env bash
# faults.sh [BUILD_DIR]
# The installation fault test at full count: 200 kill -9 of "fw load" at
# random moments while traffic flows, 50 pairs of concurrent loads, the
# engine killed mid-install 10 times, a full and a read-only state/ and a
# full tmp/ during compile; in a network and mount namespace of its own
# (the suite runs the same test with fewer kills).
set -eu
build=${1:-build}
export FW_LIVE_NETNS=1 FW_FAULT_KILLS=${FW_FAULT_KILLS:-200} FW_FAULT_PAIRS=${FW_FAULT_PAIRS:-50} \
  FW_FAULT_RESTARTS=${FW_FAULT_RESTARTS:-10}
exec /usr/bin/unshare -Urnm "$build/engine/fwengine_test" --gtest_filter='LiveFaults.*'
