#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need; with
# the argument "windows", those of the Windows checks (scripts/test-windows.sh);
# with "windows-deps", those that build the Windows libraries (scripts/build-windows-deps.sh).
# Safe to run repeatedly: packages already present are skipped.
set -euo pipefail

case "${1:-}" in
  "")
    PACKAGES=(
      build-essential g++ cmake ninja-build pkg-config git curl ccache
      libcurl4-openssl-dev libssl-dev nlohmann-json3-dev rapidjson-dev libpugixml-dev libicu-dev
      libcpp-httplib-dev libcli11-dev libsqlite3-dev
      qt6-base-dev qt6-base-dev-tools libgl-dev libxkbcommon-dev
      libgtest-dev libgmock-dev libbenchmark-dev
      fonts-thai-tlwg fonts-dejavu-core fontconfig
      python3 openssl ca-certificates tzdata
      xvfb xauth
      locales
    )
    ;;
  windows)
    # The MinGW-w64 cross compiler with the posix thread model (std::thread),
    # Wine to run what it builds, GoogleTest as sources to build for Windows,
    # the zone data the local-time checks run in, zip for the program's zip
    # and NSIS for its per-user setup.
    PACKAGES=(
      cmake ninja-build g++-mingw-w64-x86-64-posix wine64 googletest nlohmann-json3-dev rapidjson-dev
      tzdata
      zip unzip nsis
    )
    ;;
  windows-deps)
    # What scripts/build-windows-deps.sh needs to fetch Debian's source packages
    # and cross-build them: apt-get source (dpkg-dev), a native compiler for
    # ICU's configured native tree, ICU's own tools of the same version, and
    # Qt's host tools (moc, rcc, uic, syncqt's perl) of the same version, and
    # Tcl, in which SQLite's generators of its one-file source are written.
    PACKAGES=(
      cmake ninja-build g++-mingw-w64-x86-64-posix googletest dpkg-dev xz-utils
      build-essential python3 perl icu-devtools qt6-base-dev qt6-base-dev-tools tcl
    )
    ;;
  *)
    echo "usage: $0 [windows|windows-deps]" >&2
    exit 2
    ;;
esac
what="install-deps${1:+ ($1)}"

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

if [ ${#missing[@]} -eq 0 ]; then
  echo "$what: all packages present"
else
  echo "$what: installing ${missing[*]}"
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ -z "${1:-}" ]; then
  # The template tests render numbers and dates under American, German and Thai locales,
  # to show that only the "n" type follows the process's conventions.
  LOCALES=(en_US.UTF-8 de_DE.UTF-8 th_TH.UTF-8)
  need_gen=0
  for l in "${LOCALES[@]}"; do
    if ! locale -a 2>/dev/null | grep -qix "${l/UTF-8/utf8}"; then
      $SUDO sed -i "s/^# *\(${l} UTF-8\)/\1/" /etc/locale.gen
      grep -q "^${l} UTF-8" /etc/locale.gen || echo "${l} UTF-8" | $SUDO tee -a /etc/locale.gen >/dev/null
      need_gen=1
    fi
  done
  if [ "$need_gen" -eq 1 ]; then
    $SUDO locale-gen
  fi
fi
