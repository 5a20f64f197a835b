#!/usr/bin/env bash
# Builds the programs (no sanitizers, no tests) into build/ and starts the
# client, with the reference central server on loopback (UDP 2600-2603) for
# as long as the client runs. Other arguments go to the client (e.g. SHOW).
#
#   scripts/run.sh            the client on the program folder build/bin
#   scripts/run.sh --demo     a demo that works at once: the bundled test
#                             provider with sample messages and a demo account,
#                             all in build/demo
#
# The script ends with the client's exit status (CorvessaClient --help).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/common.sh

DEMO=0
CLIENT_ARGS=()
for arg in "$@"; do
    case "$arg" in
        --demo) DEMO=1 ;;
        *) CLIENT_ARGS+=("$arg") ;;
    esac
done

ensure_packages "${BUILD_PACKAGES[@]}"

BUILD=build
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
    cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVESSA_BUILD_TESTS=OFF
fi
# make takes seconds to find that nothing changed; a look at the sources'
# times takes milliseconds.
STAMP="$BUILD/.run-built"
if [ ! -f "$STAMP" ] || [ -n "$(find CMakeLists.txt cmake platform shared client configure \
        updater tools resources tests/support -newer "$STAMP" -print -quit)" ]; then
    touch "$STAMP.new"
    cmake --build "$BUILD" -j"$(nproc)"
    mv "$STAMP.new" "$STAMP"
fi

PIDS=()
stop_helpers() {
    for pid in "${PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
trap stop_helpers EXIT

# Waits until the file holds a line matching the pattern; false when the
# process ended first.
wait_for_line() {
    local file=$1 pattern=$2 pid=$3
    for _ in $(seq 200); do
        grep -qE "$pattern" "$file" 2>/dev/null && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.02
    done
    return 1
}

# The reference central server. Issued stamps are kept in the build folder
# across runs.
CENTRAL_LOG="$BUILD/corvessa-central.log"
"$BUILD/bin/corvessa-central" --bind 127.0.0.1 --state "$BUILD/corvessa-central.state" \
    >"$CENTRAL_LOG" 2>&1 &
PIDS+=($!)
if ! wait_for_line "$CENTRAL_LOG" '^ready$' "${PIDS[-1]}"; then
    echo "corvessa-central did not start (see $CENTRAL_LOG); going on without it" >&2
fi

if [ "$DEMO" = 1 ]; then
    # Everything of the demo in a folder of its own: its program folder,
    # named events, desktop settings and (empty) Wine prefix, so it touches
    # neither the real set-up nor the user's mail programs.
    HOME_DIR="$PWD/$BUILD/demo"
    # The demo's files are private like those the programs write.
    umask 077
    mkdir -p "$HOME_DIR"
    chmod 700 "$HOME_DIR"
    export CORVESSA_HOME="$HOME_DIR" CORVESSA_RUNTIME_DIR="$HOME_DIR/run"
    export XDG_CONFIG_HOME="$HOME_DIR/config" WINEPREFIX="$HOME_DIR/wine"
    PROVIDER_LOG="$HOME_DIR/fake-provider.log"
    "$BUILD/bin/fake-provider" --login demo:demo scripts/demo/*.eml >"$PROVIDER_LOG" 2>&1 &
    PIDS+=($!)
    if ! wait_for_line "$PROVIDER_LOG" '^SMTP [0-9]+$' "${PIDS[-1]}"; then
        echo "The test provider did not start (see $PROVIDER_LOG)." >&2
        exit 1
    fi
    PROVIDER_POP=$(sed -n 's/^POP3 \([0-9]*\)$/\1/p' "$PROVIDER_LOG")
    PROVIDER_SMTP=$(sed -n 's/^SMTP \([0-9]*\)$/\1/p' "$PROVIDER_LOG")
    # The provider's ports change from run to run; the local ones do not.
    cat >"$HOME_DIR/PVAccounts.ini" <<EOF
[Demo account (test provider)]
Account Name=Demo account (test provider)
Account Type=Manual
Installed=1
OLD SMTP Port=$PROVIDER_SMTP
OLD POP Host=127.0.0.1
OLD POP Port=$PROVIDER_POP
SMTP Port=2510
POP Port=2511
SMTP Host=127.0.0.1
POP Host=127.0.0.1
eMail Address=demo@example.net
Serial=1
EOF
    # First run only, so changes made in the window stay: every message
    # shown; no challenges sent.
    if [ ! -e "$HOME_DIR/CorvessaClient.Ini" ]; then
        printf '[LOCAL]\r\nMsg Handling=3\r\nResponse Messages=0\r\n' \
            >"$HOME_DIR/CorvessaClient.Ini"
    fi
    [ -e "$HOME_DIR/Whitelist.lst" ] || printf 'alice@example.org\r\n' >"$HOME_DIR/Whitelist.lst"
    cat <<EOF
Demo: the test provider (build/bin/fake-provider) holds 3 sample messages for the
user "demo" (password "demo"). Point any POP3/SMTP client at the client's demo ports:
  POP3  127.0.0.1:2511   e.g.  curl -u demo:demo pop3://127.0.0.1:2511/1
  SMTP  127.0.0.1:2510   e.g.  curl smtp://127.0.0.1:2510 --mail-from demo@example.net \\
                               --mail-rcpt bob@example.org -T message.txt
What the provider received is written to $PROVIDER_LOG when the demo ends (Ctrl-C).
EOF
else
    HOME_DIR="${CORVESSA_HOME:-$PWD/$BUILD/bin}"
    if [ ! -s "$HOME_DIR/PVAccounts.ini" ]; then
        cat >&2 <<EOF
No account is installed yet. The installer runs first with the server port test;
with a display, its window then adds accounts (ADD ACCOUNT for a provider of your
own). Without one, add a section to $HOME_DIR/PVAccounts.ini
as the README shows, or try the demo: scripts/run.sh --demo
EOF
    fi
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "No display: the client serves without its window. Ctrl-C ends it; messages go to" \
         "standard error and $HOME_DIR/ErrorLog.txt." >&2
fi

# Not exec: the trap above must still stop the helpers, and the script
# ends with the client's exit status.
set +e
"$BUILD/bin/CorvessaClient" "${CLIENT_ARGS[@]}"
status=$?
set -e
exit "$status"
