#!/usr/bin/env bash
# Renders the desktop interface's main window (a pairing card waiting, the settings open), its
# setup card and the support countdown panel into docs/images/*.png, on a private Xvfb.
# Usage: scripts/screenshots.sh [build-dir]   (default build/gcc, configured already)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${1:-$root/build/gcc}
source "$here/lib.sh"

cmake --build "$build" -j2 --target app_screenshots_test
XVFB_SCREEN=1280x1600x24 start_xvfb
trap stop_xvfb EXIT
home=$(mktemp -d)
trap 'stop_xvfb; rm -rf "$home"' EXIT
HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_RUNTIME_DIR=$home \
  QT_QPA_PLATFORM=xcb OMBREL_SCREENSHOTS="$root/docs/images" \
  "$build/tests/app_screenshots_test"
ls -l "$root"/docs/images/*.png
