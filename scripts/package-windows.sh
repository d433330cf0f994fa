#!/usr/bin/env bash
# The Windows program as a zip for an office PC:
#   bash scripts/package-windows.sh
# installs what is missing, builds the Windows libraries with Qt (or reuses
# them from the cache folder; see scripts/build-windows-deps.sh), builds
# Marendo.exe and marendo-export.exe optimised into build-windows-release/ and
# leaves dist/Marendo-<version>-win64.zip, which holds one folder Marendo\ (see
# scripts/windows-program-folder.sh for what is in it), and the per-user setup
# of the same folder, dist/Marendo-<version>-setup.exe (NSIS,
# packaging/windows/setup.nsi). The zip is then unpacked afresh and its
# programs are started under Wine: marendo-export.exe --help, and Marendo.exe
# on an X display until its window shows and is closed; the setup is
# installed, upgraded and uninstalled in a fresh Wine prefix
# (tests/windows/setup-checks.sh), which also saves its first page to
# build-windows-release/setup-first-page.png.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
say() { echo "package-windows: $*"; }

bash scripts/install-deps.sh
bash scripts/install-deps.sh windows

build_dir="$here/build-windows-release"
mkdir -p "$build_dir"
deps_log="$build_dir/windows-deps.log"
say "the Windows libraries with Qt (log: $deps_log; the first time this takes long)"
if ! prefix="$(bash scripts/build-windows-deps.sh 2>"$deps_log" | tail -n 1)" ||
  [ ! -d "$prefix/qt/bin" ]; then
  tail -n 40 "$deps_log" >&2
  say "the Windows libraries could not be built" >&2
  exit 1
fi

cmake --preset windows -B "$build_dir" \
  -DMARENDO_WIN_DEPS="$prefix" -DMARENDO_BUILD_GUI=ON -DMARENDO_BUILD_TESTS=ON
# The programs, and the helper that checks the window; none of the tests.
cmake --build "$build_dir" --parallel "$(nproc)" --target Marendo marendo-export window_check
say "built after ${SECONDS}s"

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")"
stage="$build_dir/stage"
rm -rf "$stage"
bash scripts/windows-program-folder.sh "$build_dir" "$prefix" "$stage" >/dev/null
mkdir -p dist
zip_file="$here/dist/Marendo-$version-win64.zip"
rm -f "$zip_file"
(cd "$stage" && zip -q -r -X -9 "$zip_file" Marendo)
say "$zip_file: $(du -h "$zip_file" | cut -f1)"
(cd "$stage" && find Marendo -type f -printf '%s %p\n' | sort -rn | head -n 8 |
  awk '{printf "  %6.1f MB  %s\n", $1 / 1048576, $2}')
setup_file="$here/dist/Marendo-$version-setup.exe"
bash scripts/windows-setup.sh "$stage/Marendo" "$version" "$setup_file" >/dev/null
say "$setup_file: $(du -h "$setup_file" | cut -f1)"

# A fresh unpack, as a site gets it: into C:\Marendo of a fresh Wine prefix,
# where the README tells a site to put it.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
. scripts/wine.sh
use_wine
say "making a fresh Wine prefix"
fresh_wine_prefix "$scratch/wineprefix" "$scratch/wineboot.log"
unpacked="$WINEPREFIX/drive_c"
unzip -q "$zip_file" -d "$unpacked"
if ! DISPLAY="" "$wine" "$unpacked/Marendo/marendo-export.exe" --help >"$scratch/help.txt" 2>&1 ||
  ! grep -q "marendo-export" "$scratch/help.txt"; then
  cat "$scratch/help.txt" >&2
  say "marendo-export.exe --help FAILED from the unpacked zip" >&2
  exit 1
fi
say "marendo-export.exe --help runs from the unpacked zip"
bash scripts/test-windows-gui.sh --program "$unpacked/Marendo" \
  --window-check "$build_dir/tests/windows/window_check.exe" \
  --screenshot "$build_dir/windows-wine.png"
bash tests/windows/setup-checks.sh --setup "$setup_file" --program "$stage/Marendo" \
  --window-check "$build_dir/tests/windows/window_check.exe" \
  --first-page "$build_dir/setup-first-page.png"
say "done after ${SECONDS}s: $zip_file, $setup_file"
