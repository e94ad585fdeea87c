#!/bin/sh
# Builds the utility with its tests and runs the whole suite: scripts/test.sh
# Arguments are passed to ctest (for example -R tst_mainwindow).
#
# The suite runs in a private network namespace with only the loopback
# interface, so that no test datagram can leave the machine. Where no
# namespace can be made, it runs on the machine's network (tests only ever
# address 127.0.0.1) and says so.
set -eu
# shellcheck source=scripts/common.sh
. "$(cd "$(dirname "$0")" && pwd)/common.sh"

ensure_packages cmake ninja-build g++ qtbase5-dev qtbase5-dev-tools iproute2 util-linux
configure -DVORLA_BUILD_TESTS=ON
build_targets all

# shellcheck disable=SC2016 # expanded by the inner shell
# $0 of the inner shell is the build directory, its arguments go to ctest.
suite='ip link set lo up && cd "$0" && exec ctest --output-on-failure "$@"'
if unshare --net sh -c 'ip link set lo up' 2>/dev/null; then
    exec unshare --net sh -c "$suite" "$BUILD_DIR" "$@"
elif unshare --user --map-root-user --net sh -c 'ip link set lo up' 2>/dev/null; then
    exec unshare --user --map-root-user --net sh -c "$suite" "$BUILD_DIR" "$@"
fi
say "WARNING: cannot create a private network namespace (no privileges for unshare);"
say "WARNING: running the suite on this machine's network, tests address 127.0.0.1 only"
cd "$BUILD_DIR"
exec ctest --output-on-failure "$@"
