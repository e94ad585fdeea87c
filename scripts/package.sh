#!/bin/sh
# Builds the Debian packages: scripts/package.sh
# Installs what is missing to build them, configures BUILD_DIR (default
# build-package) without the tests, builds, runs cpack and prints the paths of
# the two .deb files on standard output, one a line:
#   vorla-mpc-writer            the windows, vorla-mpc
#   vorla-mpc-writer-simulator  vorla-simulator, vorla-make-sample
# Install the first with
#   sudo apt-get install ./build-package/vorla-mpc-writer_*.deb
set -eu
BUILD_DIR=${BUILD_DIR:-build-package}
# shellcheck source=scripts/common.sh
. "$(cd "$(dirname "$0")" && pwd)/common.sh"

# dpkg-dev: dpkg-shlibdeps for the library dependencies; file: cpack uses it to
# find the programs to strip and to look at.
ensure_packages cmake ninja-build g++ qtbase5-dev qtbase5-dev-tools dpkg-dev file gzip
# Standard output is for the packages' paths only: the build talks on standard error.
configure -DVORLA_BUILD_TESTS=OFF >&2
build_targets all >&2

# Only the packages made now, so that each glob below names one file.
rm -f "$BUILD_DIR"/vorla-mpc-writer_*.deb "$BUILD_DIR"/vorla-mpc-writer-simulator_*.deb
(cd "$BUILD_DIR" && cpack -G DEB) >&2 || die "cpack failed"
for package in vorla-mpc-writer vorla-mpc-writer-simulator; do
    set -- "$BUILD_DIR/${package}"_*.deb
    if [ $# -ne 1 ] || [ ! -f "$1" ]; then
        die "cpack made no single $package package in $BUILD_DIR"
    fi
    printf '%s\n' "$1"
done
