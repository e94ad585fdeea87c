#!/bin/sh
# Builds the utility and starts it: scripts/run.sh
# On a Debian 12 machine the build tools and Qt 5 are installed first when missing.
set -eu
# shellcheck source=scripts/common.sh
. "$(cd "$(dirname "$0")" && pwd)/common.sh"

ensure_packages cmake ninja-build g++ qtbase5-dev qtbase5-dev-tools fonts-liberation2
configure
build_targets VorlaMpcWriteXG vorla-mpc vorla-simulator vorla-make-sample
exec "$BUILD_DIR/VorlaMpcWriteXG" "$@"
