#!/usr/bin/env bash
# The Windows checks: installs what is missing, cross-builds the platform layer
# and its tests with MinGW-w64 into build-windows/, and runs them under Wine in
# a fresh Wine prefix (build-windows/wineprefix) without any display.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/install-deps.sh windows

build_dir="$here/${MARENDO_WINDOWS_BUILD_DIR:-build-windows}"
werror=OFF
if [ "${MARENDO_PRESET:-}" = ci ]; then werror=ON; fi
cmake -S tests/windows -B "$build_dir" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" -DMARENDO_WERROR="$werror"
cmake --build "$build_dir" --parallel "$(nproc)"

# Debian's wine64 package keeps its programs outside the PATH.
find_wine_program() {
  command -v "$1" 2>/dev/null || { [ -x "/usr/lib/wine/$1" ] && echo "/usr/lib/wine/$1"; } || {
    echo "test-windows: $1 not found (package wine64)" >&2
    return 1
  }
}
wine="$(find_wine_program wine64)"
wineserver="$(find_wine_program wineserver64 || find_wine_program wineserver)"

export WINEPREFIX="$build_dir/wineprefix"
export WINEDEBUG=-all
# No .NET or HTML engine to offer, no menu entries to make.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

rm -rf "$WINEPREFIX"
echo "test-windows: making a fresh Wine prefix"
if ! "$wine" wineboot --init >"$build_dir/wineboot.log" 2>&1; then
  cat "$build_dir/wineboot.log" >&2
  exit 1
fi

status=0
tests="$build_dir/marendo_windows_tests.exe"
# Summer time and the change-over days in one zone; the users' own zone, without
# summer time, for the local-time checks.
TZ=America/New_York "$wine" "$tests" || status=$?
TZ=Asia/Bangkok "$wine" "$tests" --gtest_filter='WindowsLocalTime.*' || status=$?
"$wineserver" -k 2>/dev/null || true
exit "$status"
