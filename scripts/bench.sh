#!/bin/sh
# Builds and runs the benchmark: scripts/bench.sh [--runs N] [--op-runs N] [--help]
# It times a plain UDP round trip, the register client and the window's
# operations against the device simulator on 127.0.0.1 and prints a table.
# The build's output goes to standard error, the table alone to standard output.
#
# The benchmark runs in a private network namespace with only the loopback
# interface. Where no namespace can be made, it runs on the machine's network
# (it addresses 127.0.0.1 only) and says so.
set -eu
# shellcheck source=scripts/common.sh
. "$(cd "$(dirname "$0")" && pwd)/common.sh"

ensure_packages cmake ninja-build g++ qtbase5-dev qtbase5-dev-tools iproute2 util-linux
configure >&2
build_targets vorla-bench vorla-mpc >&2

run_isolated "$BUILD_DIR/bench/vorla-bench" "$@"
