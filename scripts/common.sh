# shellcheck shell=sh
# Shared by the scripts: installs what a Debian 12 machine is missing,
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

# Runs a command in a private network namespace that has only the loopback
# interface, so that nothing it sends can leave the machine. Where no namespace
# can be made, says so and runs it on this machine's network (our programs
# address 127.0.0.1 only).
run_isolated() {
    # shellcheck disable=SC2016 # expanded by the inner shell
    inner='ip link set lo up && exec "$0" "$@"'
    if unshare --net sh -c 'ip link set lo up' 2>/dev/null; then
        unshare --net sh -c "$inner" "$@"
    elif unshare --user --map-root-user --net sh -c 'ip link set lo up' 2>/dev/null; then
        unshare --user --map-root-user --net sh -c "$inner" "$@"
    else
        say "WARNING: cannot create a private network namespace (no privileges for unshare);"
        say "WARNING: running on this machine's network, which only 127.0.0.1 is sent to"
        "$@"
    fi
}
