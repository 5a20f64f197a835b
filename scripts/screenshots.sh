#!/usr/bin/env bash
# Builds the client, the installer and the updater (no tests) and takes PNG
# pictures under a virtual X server, into screenshots/: the client's main
# window (both tabs, and with the diagnostic display), its pop-up menu and the
# two server-unavailable dialogs; the installer's main window with pending
# changes, the port test, the manual account dialog, the running-programs
# dialog and the uninstall questionnaire; the updater's window with its news
# (manual, scheduled, during a download) and its blinking notice.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/common.sh
ensure_packages "${BUILD_PACKAGES[@]}" xvfb xauth fonts-dejavu-core

BUILD=build
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVESSA_BUILD_TESTS=OFF
cmake --build "$BUILD" -j"$(nproc)" --target corvessa-screenshots corvessa-updater-screenshots \
      configure-screenshots Configure

OUT="$PWD/screenshots"
mkdir -p "$OUT"
# The real X platform, not the offscreen one, so the pictures show what a
# desktop shows.
unset QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1280x1024x24" "$BUILD/bin/corvessa-screenshots" "$OUT"
xvfb-run -a -s "-screen 0 1024x768x24" "$BUILD/bin/corvessa-updater-screenshots" "$OUT"
xvfb-run -a -s "-screen 0 1280x1024x24" "$BUILD/bin/configure-screenshots" "$OUT"
