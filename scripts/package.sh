#!/usr/bin/env bash
# Builds the Debian package of Corvessa with CPack, and checks it.
#
#   scripts/package.sh                an optimised build in build-package/ (with
#                                     Debian's hardening flags, no tests), then
#                                     its package, then the checks
#   scripts/package.sh --from BUILD   the package of a build folder that is built
#                                     already (no second build), then the checks
#
#   --out DIR            where the package goes (default: packages/ in the
#                        build folder)
#   --compression TYPE   the package's compression: xz (the default), gzip
#                        (quicker to make: the tests use it)
#   --no-check           only build the package
#
# The checks: the package is unpacked into a temporary root with dpkg -x;
# each program there answers --version and --help; the installed layout
# keeps its data in ~/.local/share/corvessa, and the autostart entry that
# Configure writes names the installed client; lintian finds no error and
# no warning; desktop-file-validate passes the desktop entries and the
# autostart entry, appstreamcli validate the metainfo, systemd-analyze the
# user unit. The package's path is the last line of standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/common.sh

FROM=""
OUT=""
CHECK=1
COMPRESSION=xz
while [ $# -gt 0 ]; do
    case "$1" in
        --from) FROM=$2; shift 2 ;;
        --out) OUT=$2; shift 2 ;;
        --compression) COMPRESSION=$2; shift 2 ;;
        --no-check) CHECK=0; shift ;;
        *) echo "usage: scripts/package.sh [--from BUILD] [--out DIR] [--compression TYPE]" \
                "[--no-check]" >&2
           exit 2 ;;
    esac
done

if [ -z "$FROM" ]; then
    ensure_packages "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"
    BUILD=build-package
    if [ ! -f "$BUILD/CMakeCache.txt" ]; then
        # Debian's hardening flags, as a Debian build would use them.
        eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
        export CXXFLAGS="$CXXFLAGS $CPPFLAGS" CFLAGS="$CFLAGS $CPPFLAGS"
        # The optimisation of scripts/run.sh's build (-O2); CPack strips the
        # debugging information.
        cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVESSA_BUILD_TESTS=OFF
    fi
    cmake --build "$BUILD" -j"$(nproc)"
else
    ensure_packages "${PACKAGE_PACKAGES[@]}"
    BUILD=$FROM
fi
BUILD=$(cd "$BUILD" && pwd)
OUT=${OUT:-$BUILD/packages}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

if ! grep -q '^SCDOC_EXECUTABLE:FILEPATH=/' "$BUILD/CMakeCache.txt"; then
    echo "The build in $BUILD has no manual pages (scdoc was missing when it was" \
         "configured): configure it again" >&2
    exit 1
fi

# The staging files go with the package, not into the build folder, so
# that the package of a build can be made while its tests run.
STAGING=$(mktemp -d)
WORK=$(mktemp -d)
trap 'rm -rf "$STAGING" "$WORK"' EXIT
cpack --config "$BUILD/CPackConfig.cmake" -B "$STAGING" \
      -D CPACK_DEBIAN_COMPRESSION_TYPE="$COMPRESSION" >"$WORK/cpack.log" 2>&1 ||
    { cat "$WORK/cpack.log" >&2; exit 1; }
DEB=$(ls "$STAGING"/*.deb)
mv "$DEB" "$OUT/"
DEB="$OUT/$(basename "$DEB")"

if [ "$CHECK" = 1 ]; then
    fail() { echo "package check: $*" >&2; exit 1; }
    ROOT="$WORK/root"
    dpkg-deb -x "$DEB" "$ROOT"
    VERSION=$(dpkg-deb -f "$DEB" Version)
    for program in CorvessaClient Configure UpdateCorvessa corvessa-central; do
        [ -x "$ROOT/usr/bin/$program" ] || fail "$program is not in /usr/bin"
        [ -f "$ROOT/usr/share/man/man1/$program.1.gz" ] || fail "$program has no manual page"
        out=$("$ROOT/usr/bin/$program" --version) || fail "$program --version failed"
        [ "$out" = "$program $VERSION" ] || fail "$program --version said \"$out\""
        out=$("$ROOT/usr/bin/$program" --help) || fail "$program --help failed"
        grep -q '^Usage: ' <<<"$out" || fail "$program --help printed no usage"
    done
    [ ! -e "$ROOT/usr/bin/fake-provider" ] || fail "the test provider is in the package"

    # The installed programs keep their data in ~/.local/share/corvessa,
    # even where the user (root) may write to their own folder.
    (
        export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" WINEPREFIX="$WORK/wine"
        export CORVESSA_RUNTIME_DIR="$WORK/run" CORVESSA_NONINTERACTIVE=1 QT_QPA_PLATFORM=offscreen
        unset CORVESSA_HOME XDG_DATA_HOME DISPLAY WAYLAND_DISPLAY
        mkdir -p "$HOME"
        programs_before=$(ls "$ROOT/usr/bin")
        "$ROOT/usr/bin/Configure" --list >/dev/null || fail "Configure --list failed"
        [ -d "$HOME/.local/share/corvessa" ] || fail "no data folder ~/.local/share/corvessa"
        [ "$(ls "$ROOT/usr/bin")" = "$programs_before" ] || fail "data written beside the programs"
        # A passed port test: PORTS writes the autostart entry and asks no server.
        printf '[PTEST]\r\nFlag=1\r\n' >"$HOME/.local/share/corvessa/CorvessaClient.Ini"
        "$ROOT/usr/bin/Configure" PORTS >/dev/null 2>&1 || fail "Configure PORTS failed"
        entry="$XDG_CONFIG_HOME/autostart/corvessa.desktop"
        grep -qxF "Exec=\"$ROOT/usr/bin/CorvessaClient\"" "$entry" ||
            fail "the autostart entry does not start the installed client: $(cat "$entry")"
        desktop-file-validate "$entry" || fail "the autostart entry is not valid"
    )

    for entry in "$ROOT"/usr/share/applications/*.desktop; do
        desktop-file-validate "$entry" || fail "$(basename "$entry") is not valid"
    done
    [ "$(ls "$ROOT"/usr/share/applications/*.desktop | wc -l)" = 2 ] ||
        fail "the client's and the installer's desktop entries are not both there"
    appstreamcli validate --no-net "$ROOT"/usr/share/metainfo/*.metainfo.xml >"$WORK/as.log" ||
        { cat "$WORK/as.log" >&2; fail "the metainfo is not valid"; }
    unit="$ROOT/usr/lib/systemd/user/corvessa-client.service"
    grep -qxF 'ExecStart=/usr/bin/CorvessaClient' "$unit" || fail "the unit does not start /usr/bin/CorvessaClient"
    if command -v systemd-analyze >/dev/null; then
        # The unit as it will be installed: its program at /usr/bin.
        sed "s|^ExecStart=/usr/bin/|ExecStart=$ROOT/usr/bin/|" "$unit" >"$WORK/corvessa-client.service"
        systemd-analyze verify --man=no "$WORK/corvessa-client.service" >"$WORK/unit.log" 2>&1 ||
            { cat "$WORK/unit.log" >&2; fail "the systemd unit is not valid"; }
    fi
    if ! lintian --fail-on error,warning "$DEB" >"$WORK/lintian.log" 2>&1; then
        # It also warns when it runs as root, which is no finding.
        grep -v '^running with root privileges' "$WORK/lintian.log" >&2 || true
        fail "lintian found errors or warnings"
    fi
fi
echo "$DEB"
