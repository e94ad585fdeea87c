#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for a bounded time:
# scripts/fuzz.sh [SECONDS]   (default 60 per target)
#
# fuzz_kamo_reply feeds arbitrary reply datagrams to the register client from
# a peer on 127.0.0.1; it runs in a private network namespace like the tests.
# fuzz_mpc_record feeds arbitrary 0-64 byte files to the MPC record loader.
# Seeds (valid records and replies) are in fuzz/seeds. A finding leaves its
# input as crash-* in the build's fuzz folder and fails.
set -eu
# shellcheck source=scripts/common.sh
. "$(cd "$(dirname "$0")" && pwd)/common.sh"

SECONDS_PER_TARGET=${1:-60}
BUILD_DIR=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}

ensure_packages cmake ninja-build clang libclang-rt-14-dev qtbase5-dev qtbase5-dev-tools \
    iproute2 util-linux
export CC=clang CXX=clang++
configure -DVORLA_FUZZ=ON -DVORLA_BUILD_TESTS=OFF
build_targets fuzz_kamo_reply fuzz_mpc_record

run_target() {
    target=$1
    work=$BUILD_DIR/fuzz/$target.run
    mkdir -p "$work/corpus"
    say "fuzzing $target for $SECONDS_PER_TARGET s"
    # The client's own diagnostics (one per refused reply) would flood the log.
    if ! (cd "$work" && export QT_LOGGING_RULES='default.debug=false' &&
        run_isolated "$BUILD_DIR/fuzz/$target" -max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb=4096 \
        -print_final_stats=1 corpus "$ROOT/fuzz/seeds/${target#fuzz_}" >"$work/log" 2>&1); then
        grep -v -e '^read' -e '^QVoAmo' -e '^KAMO_VER' "$work/log" | tail -n 60 >&2
        die "$target found a fault (see $work)"
    fi
    grep -e '^Done' -e '^stat::number_of_executed_units' -e 'cov:' "$work/log" | tail -n 2
}

run_target fuzz_kamo_reply
run_target fuzz_mpc_record
say "both fuzzers ran $SECONDS_PER_TARGET s without a finding"
