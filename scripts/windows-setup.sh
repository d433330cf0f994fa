#!/usr/bin/env bash
# Makes the per-user setup of Marendo from a program folder:
#   windows-setup.sh FOLDER VERSION OUT.exe
# FOLDER is the program folder of scripts/windows-program-folder.sh (the
# zip's Marendo\); the setup holds exactly its files. The NSIS script is
# packaging/windows/setup.nsi; makensis comes from Debian's nsis package.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ $# -ne 3 ]; then
  echo "usage: $0 FOLDER VERSION OUT.exe" >&2
  exit 2
fi
folder="$(realpath "$1")"
out="$(realpath -m "$3")"
mkdir -p "$(dirname "$out")"
rm -f "$out"
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$2" -DPROGRAM="$folder" -DOUTFILE="$out" \
  "$here/packaging/windows/setup.nsi" >&2
echo "$out"
