#!/usr/bin/env bash
# The Windows build and its checks: installs what is missing, builds the
# Windows libraries once (scripts/build-windows-deps.sh, kept in the cache
# folder), cross-builds the program and its tests with MinGW-w64 from the one
# CMake project into build-windows/, and runs them under Wine in a fresh Wine
# prefix (build-windows/wineprefix) without any display:
#   - the core's tests, network tests included, against the simulated
#     terminal, which runs as a program of this machine on loopback;
#   - the Windows checks (tests/windows);
#   - marendo-export.exe against simulated terminals, its files compared byte
#     for byte with those of the Linux build (tests/windows/export-checks.sh).
# The simulated terminal and the Linux exporter come from the Linux build
# (build/, or MARENDO_BUILD_DIR), built here when missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/install-deps.sh
bash scripts/install-deps.sh windows

build_dir="$here/${MARENDO_WINDOWS_BUILD_DIR:-build-windows}"
mkdir -p "$build_dir"

# The Windows libraries: built once, then reused from the cache folder.
deps_log="$build_dir/windows-deps.log"
deps_args=(--no-qt)
echo "test-windows: the Windows libraries (log: $deps_log)"
if ! prefix="$(bash scripts/build-windows-deps.sh "${deps_args[@]}" 2>"$deps_log" | tail -n 1)" ||
  [ ! -d "$prefix/lib" ]; then
  tail -n 40 "$deps_log" >&2
  echo "test-windows: the Windows libraries could not be built" >&2
  exit 1
fi
echo "test-windows: Windows libraries in $prefix after ${SECONDS}s"
# The window and its checks when Qt is in the cache (building Qt takes longer
# than everything else here together), or when MARENDO_WINDOWS_GUI=1 asks for
# it to be built; the same run of the script then adds what the window's
# checks need to the cached Qt.
gui=OFF
if [ -f "$prefix/.done-qtbase" ] || [ "${MARENDO_WINDOWS_GUI:-0}" = 1 ]; then
  echo "test-windows: Qt for the window (log: $deps_log)"
  if ! bash scripts/build-windows-deps.sh 2>>"$deps_log" >/dev/null; then
    tail -n 40 "$deps_log" >&2
    echo "test-windows: Qt for Windows could not be built" >&2
    exit 1
  fi
  gui=ON
else
  echo "test-windows: no Qt for Windows in the cache: the window's checks are left out" \
    "(MARENDO_WINDOWS_GUI=1 builds it)"
fi

# The simulated terminal and the Linux exporter, from the Linux build.
linux_build="$here/${MARENDO_BUILD_DIR:-build}"
if [ ! -f "$linux_build/CMakeCache.txt" ]; then
  cmake --preset "${MARENDO_PRESET:-default}" -B "$linux_build"
fi
cmake --build "$linux_build" --parallel "$(nproc)" --target isapi-sim marendo-export
sim="$linux_build/tools/isapi-sim/isapi-sim"
linux_export="$linux_build/app/marendo-export"

werror=OFF
if [ "${MARENDO_PRESET:-}" = ci ]; then werror=ON; fi
# Optimised lightly and without debug information: the checks compile in
# about half the time of a full optimisation, and nothing here is timed.
cmake --preset windows-checks -B "$build_dir" \
  -DMARENDO_WIN_DEPS="$prefix" -DMARENDO_BUILD_GUI="$gui" -DMARENDO_WERROR="$werror" \
  -DMARENDO_SIM_PATH="$sim"
cmake --build "$build_dir" --parallel "$(nproc)"
echo "test-windows: built after ${SECONDS}s"

. scripts/wine.sh
use_wine
unset DISPLAY WAYLAND_DISPLAY
echo "test-windows: making a fresh Wine prefix"
fresh_wine_prefix "$build_dir/wineprefix" "$build_dir/wineboot.log"
# Wine starts its services (RPC, Task Scheduler) when first asked and gives
# up on one that takes more than 10 s to start, which a busy machine
# overruns; the nightly task's check talks to Task Scheduler. The value is
# read when Wine starts, hence the restart.
"$wine" reg add 'HKLM\System\CurrentControlSet\Control' /v ServicesPipeTimeout /t REG_DWORD \
  /d 120000 /f >/dev/null
"$wineserver" -k 2>/dev/null || true
# The simulated terminal's test certificate among the machine's trusted roots,
# as a site installs its terminals' certificates.
"$wine" "$build_dir/tests/windows/trust_certificate.exe" \
  "Z:$here/tools/isapi-sim/testdata/cert.pem"
# One Wine server for every check that follows.
keep_wine_server
echo "test-windows: Wine prefix ready after ${SECONDS}s"

status=0
run() {
  echo "test-windows: $*"
  "$@" || status=$?
}
# Each test program in a process group of its own, so that a simulated
# terminal it leaves behind (should it crash) is stopped with it.
run_group() {
  echo "test-windows: $*"
  setsid "$@" &
  local pid=$!
  wait "$pid" || status=$?
  kill -- -"$pid" 2>/dev/null || true
}
# The core's tests in the machine's zone, finding the simulated terminal and
# the sources by their paths here. The Windows checks in a zone with summer
# time, and their local-time part again in the users' zone, which has none.
# The checks take the zone from TZ through Wine and clear TZ for the Windows
# C runtime, as a Windows desktop has none.
# Left out under Wine, each for a reason of its own:
#  - SessionAgainstTerminal.HttpsChecksTheCertificateOnlyWhenAsked: Wine accepts
#    certificates that Windows refuses (the Linux build shows the refusal, and a
#    Windows check shows that checking is switched on);
#  - SessionConnection.HttpsChecksEveryConnectionAndReadsTheBundleOnce: the
#    same refusals that Wine does not make, with certificates made by this
#    machine's openssl program and the bundle's reads counted by inotify;
#  - FailureKinds.EachNetworkFailureSaysWhatToCheck: its case of HTTPS to an
#    HTTP port ends under Wine's Schannel by the time-out ("SSL/TLS connection
#    timeout") instead of a failed handshake; what Windows' own Schannel does
#    there is to be seen on a Windows PC (the Linux build runs every case);
#  - PlanRun.FolderAsGivenAndAsPath: the test spells the joined path with "/",
#    Windows joins with "\";
#  - ConditionTime.*: the tests' zone switching goes through TZ, which the
#    Windows C runtime reads in another form;
#  - HostileTerminal.HttpsSearchOneConnectionOrResumedSessions: it trusts its
#    certificate through a bundle file, which Schannel does not read, and
#    counts the bundle's reads with inotify.
wine_core_filter='-SessionAgainstTerminal.HttpsChecksTheCertificateOnlyWhenAsked'
wine_core_filter+=':SessionConnection.HttpsChecksEveryConnectionAndReadsTheBundleOnce'
wine_core_filter+=':FailureKinds.EachNetworkFailureSaysWhatToCheck'
wine_core_filter+=':PlanRun.FolderAsGivenAndAsPath:ConditionTime.*'
wine_core_filter+=':HostileTerminal.HttpsSearchOneConnectionOrResumedSessions'
run_group env -u TZ MARENDO_SIM="$sim" MARENDO_SOURCE="Z:$here" \
  "$wine" "$build_dir/tests/marendo_core_tests.exe" --gtest_filter="$wine_core_filter"
# The nightly task through schtasks.exe is left out under Wine: Wine starts
# its Task Scheduler when first asked, and on a busy machine that start
# failed, or the test program stopped answering after it, in some runs; by
# itself (--gtest_filter=NightlyTask.*, after a fresh Wine start with the
# longer service time above) it passed. The task's definition, the file
# schtasks reads and its exact arguments are checked by the core's tests.
run env TZ=America/New_York "$wine" "$build_dir/tests/windows/marendo_windows_tests.exe" \
  --gtest_filter='-NightlyTask.*'
run env TZ=Asia/Bangkok "$wine" "$build_dir/tests/windows/marendo_windows_tests.exe" \
  --gtest_filter='WindowsLocalTime.*'
run_group env -u TZ WINE="$wine" SIM="$sim" LINUX_EXPORT="$linux_export" \
  WINDOWS_EXPORT="$build_dir/app/marendo-export.exe" SOURCE="$here" \
  bash tests/windows/export-checks.sh
if [ "$gui" = ON ]; then
  # The window's tests, and the program folder's Marendo.exe on a display.
  echo "test-windows: the window's checks from ${SECONDS}s"
  run bash scripts/windows-program-folder.sh "$build_dir" "$prefix" "$build_dir/program"
  run bash scripts/test-windows-gui.sh --tests "$build_dir" --program "$build_dir/program/Marendo" \
    --window-check "$build_dir/tests/windows/window_check.exe" \
    --screenshot "$build_dir/windows-wine.png"
  # The per-user setup of that folder: installed, upgraded and uninstalled
  # in a fresh Wine prefix of its own.
  if command -v makensis >/dev/null 2>&1; then
    version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")"
    echo "test-windows: the setup's checks from ${SECONDS}s"
    if setup_file="$(bash scripts/windows-setup.sh "$build_dir/program/Marendo" "$version" \
      "$build_dir/Marendo-$version-setup.exe")"; then
      run_group bash tests/windows/setup-checks.sh --setup "$setup_file" \
        --program "$build_dir/program/Marendo" \
        --window-check "$build_dir/tests/windows/window_check.exe"
    else
      echo "test-windows: the setup could not be made"
      status=1
    fi
  else
    echo "test-windows: no makensis (package nsis): the setup's checks are left out"
  fi
fi
"$wineserver" -k 2>/dev/null || true
echo "test-windows: $([ "$status" -eq 0 ] && echo passed || echo FAILED) after ${SECONDS}s"
exit "$status"
