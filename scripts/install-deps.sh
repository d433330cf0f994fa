#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need.
# Safe to run repeatedly: packages already present are skipped by apt.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git curl
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libpugixml-dev libicu-dev
  libcpp-httplib-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev libxkbcommon-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-thai-tlwg fonts-dejavu-core fontconfig
  python3 openssl ca-certificates tzdata
  xvfb xauth
  locales
)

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
  echo "install-deps: all packages present"
else
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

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
