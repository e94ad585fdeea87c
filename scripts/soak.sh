#!/bin/sh
# Builds and runs the fault soak: scripts/soak.sh [vorla-soak options]
# Without options, the long soak: ten minutes on SQLite, then ten minutes on a
# private PostgreSQL server, four stations, a batch of four units and two
# single writers, 40 faults a minute. With options, one vorla-soak run with
# them (for example --backend postgresql --duration 60 --seed 42).
# Exit 0 when every invariant held; the verdict line names the seed. Each run
# keeps its whole history as soak-history-SEED-BACKEND.json in the working
# folder (or --history FILE) and prints its path.
#
# The soak runs in a private network namespace with only the loopback
# interface. Where no namespace can be made, it runs on the machine's network
# (it addresses 127.0.0.1 only) and says so.
set -eu
# shellcheck source=scripts/common.sh
. "$(cd "$(dirname "$0")" && pwd)/common.sh"

ensure_packages cmake ninja-build g++ qtbase5-dev qtbase5-dev-tools \
    postgresql libqt5sql5-sqlite libqt5sql5-psql iproute2 util-linux
configure >&2
build_targets vorla-soak vorla-mpc >&2
# Each soak keeps its whole history as a JSON file in the working folder:
# the build folder's, not the source tree.
cd "$BUILD_DIR"

if [ $# -gt 0 ]; then
    run_isolated "$BUILD_DIR/bench/vorla-soak" "$@"
    exit
fi
status=0
for backend in sqlite postgresql; do
    run_isolated "$BUILD_DIR/bench/vorla-soak" --backend "$backend" --duration 600 \
        --stations 4 --batch-units 4 --writers 2 --faults-per-minute 40 || status=1
done
exit $status
