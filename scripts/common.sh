# Shared by run.sh and test.sh: installs what a Debian 12 machine is missing,
# then configures and builds with CMake and Ninja.
#
# Environment:
#   BUILD_DIR   build directory, relative to the project root (default: build)
#   CMAKE_ARGS  extra arguments for the first cmake call, split on blanks
#               (for example -DVORLA_SANITIZE=ON)

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-build}
case $BUILD_DIR in
/*) ;;
*) BUILD_DIR=$ROOT/$BUILD_DIR ;;
esac
CMAKE_ARGS=${CMAKE_ARGS:-}

say() { printf '%s: %s\n' "$(basename "$0")" "$*" >&2; }
die() {
    say "$*"
    exit 1
}

# Installs the given Debian packages that are not installed yet; does not touch
# apt at all when everything is there.
ensure_packages() {
    if ! command -v dpkg-query >/dev/null 2>&1; then
        say "no dpkg-query here: not a Debian system, assuming $* are installed"
        return 0
    fi
    missing=
    for package in "$@"; do
        status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
        [ "$status" = "install ok installed" ] || missing="$missing $package"
    done
    [ -n "$missing" ] || return 0

    if [ "$(id -u)" -eq 0 ]; then
        sudo=
    elif command -v sudo >/dev/null 2>&1; then
        sudo=sudo
    else
        die "missing packages:$missing (not root and no sudo: install them, then run again)"
    fi
    say "installing:$missing"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update || die "apt-get update failed"
    # shellcheck disable=SC2086 # one word per package
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing ||
        die "apt-get install failed"
}

# Configures BUILD_DIR (Ninja on first use, RelWithDebInfo unless CMAKE_ARGS
# says otherwise); extra arguments go to cmake after CMAKE_ARGS.
configure() {
    generator=
    [ -f "$BUILD_DIR/CMakeCache.txt" ] || generator="-G Ninja"
    set -f
    # shellcheck disable=SC2086 # CMAKE_ARGS is a list of words
    cmake -S "$ROOT" -B "$BUILD_DIR" $generator -DCMAKE_BUILD_TYPE=RelWithDebInfo $CMAKE_ARGS "$@" ||
        die "cmake configuration failed"
    set +f
}

build_targets() {
    cmake --build "$BUILD_DIR" --target "$@" || die "build failed"
}
