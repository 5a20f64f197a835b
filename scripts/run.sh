#!/usr/bin/env bash
# Builds the programs (no sanitizers) and starts the client against the
# bundled local defaults. Extra arguments go to the client (e.g. SHOW).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/common.sh
ensure_packages "${BUILD_PACKAGES[@]}"

BUILD=build
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVESSA_BUILD_TESTS=OFF
cmake --build "$BUILD" -j"$(nproc)"

# The reference central server on loopback, on the client's default ports
# (2600-2603), for as long as the client runs. Issued stamps are kept in
# the build folder across runs.
CENTRAL_LOG="$BUILD/corvessa-central.log"
"$BUILD/bin/corvessa-central" --bind 127.0.0.1 --state "$BUILD/corvessa-central.state" \
    >"$CENTRAL_LOG" 2>&1 &
CENTRAL_PID=$!
trap 'kill "$CENTRAL_PID" 2>/dev/null || true; wait "$CENTRAL_PID" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    grep -qx ready "$CENTRAL_LOG" 2>/dev/null && break
    if ! kill -0 "$CENTRAL_PID" 2>/dev/null; then
        echo "corvessa-central did not start (see $CENTRAL_LOG); going on without it" >&2
        break
    fi
    sleep 0.05
done

HOME_DIR="${CORVESSA_HOME:-$BUILD/bin}"
if [ ! -s "$HOME_DIR/PVAccounts.ini" ]; then
    echo "No account is installed yet. The installer opens with the server port test:" \
         "click TEST PORTS. Then, in its window, ADD ACCOUNT (manual) takes your provider's" \
         "hosts and shows the two local ports to set in your mail program (host LOCALHOST);" \
         "EXIT starts the client. Without a display, see '$BUILD/bin/Configure --help'." >&2
fi

# Not exec: the trap above must still stop the central server, and the
# script ends with the client's exit status.
"$BUILD/bin/CorvessaClient" "$@"
