#!/usr/bin/env bash
# Puts together the program folder for an office PC from a Windows build:
#   windows-program-folder.sh BUILD_DIR DEPS_PREFIX DEST
# leaves DEST/Marendo/ with Marendo.exe, marendo-export.exe, assets\, the Qt
# libraries and the plug-ins the window loads (platforms\qwindows.dll,
# styles\qwindowsvistastyle.dll, imageformats\qico.dll) and the compiler's
# runtime libraries that Qt's libraries were linked with; nothing else. Every
# library any of these files imports must then be in the folder or be one of
# Windows' own, otherwise the script fails naming it. Used by
# scripts/package-windows.sh and scripts/test-windows-gui.sh.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ $# -ne 3 ]; then
  echo "usage: $0 BUILD_DIR DEPS_PREFIX DEST" >&2
  exit 2
fi
build_dir="$1"
qt="$2/qt"
folder="$3/Marendo"
triplet=x86_64-w64-mingw32

fail() { echo "windows-program-folder: $*" >&2; exit 1; }
for file in "$build_dir/app/Marendo.exe" "$build_dir/app/marendo-export.exe"; do
  [ -f "$file" ] || fail "$file is missing (a Windows build with the window)"
done
[ -d "$qt/bin" ] || fail "no Qt in $2 (scripts/build-windows-deps.sh without --no-qt)"

rm -rf "$folder"
mkdir -p "$folder/platforms" "$folder/styles" "$folder/imageformats"
cp "$build_dir/app/Marendo.exe" "$build_dir/app/marendo-export.exe" "$folder/"
cp -r "$here/assets" "$folder/assets"
for name in Qt6Core Qt6Gui Qt6Widgets; do cp "$qt/bin/$name.dll" "$folder/"; done
cp "$qt/plugins/platforms/qwindows.dll" "$folder/platforms/"
cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$folder/styles/"
cp "$qt/plugins/imageformats/qico.dll" "$folder/imageformats/"

# The compiler's runtime, found where the cross compiler keeps it.
runtime_dir() {
  local found
  found="$("$triplet-g++-posix" -print-file-name="$1")"
  [ "$found" != "$1" ] && [ -f "$found" ] && echo "$found"
}
imports() { "$triplet-objdump" -p "$1" | awk '/DLL Name:/ {print $3}'; }
# Windows' own libraries: those Wine provides as built-in ones.
wine_dlls=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows

# Until nothing new is needed: each import is in the folder, is one of the
# runtime libraries (copied in), or is Windows' own.
changed=1
while [ "$changed" -eq 1 ]; do
  changed=0
  while IFS= read -r -d '' binary; do
    for dll in $(imports "$binary"); do
      lower="${dll,,}"
      if [ -n "$(find "$folder" -maxdepth 1 -iname "$dll" -print -quit)" ]; then continue; fi
      if source="$(runtime_dir "$dll")"; then
        cp "$source" "$folder/"
        changed=1
      elif [ -f "$wine_dlls/$lower" ] || [[ "$lower" == api-ms-win-* ]]; then
        continue
      else
        fail "$(basename "$binary") needs $dll, which is neither in the folder nor Windows' own"
      fi
    done
  done < <(find "$folder" -iname '*.exe' -print0 -o -iname '*.dll' -print0)
done

# No symbols: the folder is for running the program, not for debugging it.
find "$folder" \( -iname '*.exe' -o -iname '*.dll' \) -exec "$triplet-strip" --strip-unneeded {} +
echo "$folder"
