#!/usr/bin/env bash
# Renders the three tabs, the terminal dialog and the placeholder list to
# docs/screenshots/*.png on the offscreen platform (no display needed).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/install-deps.sh

build_dir="${MARENDO_BUILD_DIR:-build}"
cmake --preset default -B "$build_dir"
cmake --build "$build_dir" --target marendo-screenshots --parallel "$(nproc)"

mkdir -p docs/screenshots
QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8 \
  "$build_dir/tools/screenshots/marendo-screenshots" docs/screenshots
