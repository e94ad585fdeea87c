#!/bin/sh
# Builds the Debian package: scripts/package.sh
# Installs what is missing to build it, configures BUILD_DIR (default
# build-package) without the tests, builds, runs cpack and prints the path of
# the .deb file on standard output. Install it with
#   sudo apt-get install ./build-package/vorla-mpc-writer_*.deb
set -eu
BUILD_DIR=${BUILD_DIR:-build-package}
# shellcheck source=scripts/common.sh
. "$(cd "$(dirname "$0")" && pwd)/common.sh"

# dpkg-dev: dpkg-shlibdeps for the library dependencies; file: cpack uses it to
# find the programs to strip and to look at.
ensure_packages cmake ninja-build g++ qtbase5-dev qtbase5-dev-tools dpkg-dev file gzip
# Standard output is for the package's path only: the build talks on standard error.
configure -DVORLA_BUILD_TESTS=OFF >&2
build_targets all >&2

# Only the package made now, so that build-package/*.deb names one file.
rm -f "$BUILD_DIR"/vorla-mpc-writer_*.deb
(cd "$BUILD_DIR" && cpack -G DEB) >&2 || die "cpack failed"
set -- "$BUILD_DIR"/vorla-mpc-writer_*.deb
if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    die "cpack made no single vorla-mpc-writer package in $BUILD_DIR"
fi
printf '%s\n' "$1"
