#!/usr/bin/env bash
# Renders the three tabs, the terminal dialog, the placeholder list and a first
# start on the offscreen platform (no display needed), on a 1920 x 1080 screen:
# at 100 % to docs/screenshots/*.png, and at 150 % (what such a screen shows
# with Windows' recommended scaling: 1280 x 720 for the program) to
# docs/screenshots/150/*.png.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/install-deps.sh

build_dir="${MARENDO_BUILD_DIR:-build}"
cmake --preset default -B "$build_dir"
cmake --build "$build_dir" --target marendo-screenshots --parallel "$(nproc)"

screen="$(mktemp)"
trap 'rm -f "$screen"' EXIT
echo '{"screens": [{"name": "full-hd", "x": 0, "y": 0, "width": 1920, "height": 1080}]}' >"$screen"

render() {
  local scale="$1" folder="$2"
  mkdir -p "$folder"
  QT_QPA_PLATFORM="offscreen:configfile=$screen" QT_SCALE_FACTOR="$scale" LC_ALL=C.UTF-8 \
    "$build_dir/tools/screenshots/marendo-screenshots" "$folder"
}
render 1 docs/screenshots
render 1.5 docs/screenshots/150
