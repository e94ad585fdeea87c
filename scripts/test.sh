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

ensure_packages cmake ninja-build g++ qtbase5-dev qtbase5-dev-tools qttools5-dev-tools fonts-liberation2 \
    postgresql libqt5sql5-sqlite libqt5sql5-psql \
    pkg-config libpq-dev libsqlite3-dev \
    iproute2 util-linux
configure -DVORLA_BUILD_TESTS=ON
build_targets all

cd "$BUILD_DIR"
run_isolated ctest --output-on-failure "$@"
