#!/usr/bin/env bash
# The per-user setup under Wine, as a clerk's PC takes it:
#
#   setup-checks.sh --setup Marendo-<version>-setup.exe --program FOLDER \
#                   --window-check window_check.exe [--first-page FILE.png]
#
# FOLDER is the program folder the setup was made from (the zip's Marendo\).
# In a fresh Wine prefix:
#   1. the setup installed silently (/S) for the current user: the same files
#      as FOLDER in %LOCALAPPDATA%\Programs\Marendo, the uninstaller, the
#      Start-menu and desktop shortcuts to Marendo.exe with its icon, and the
#      "Apps & features" entry in HKCU (name, publisher, version, icon, size,
#      uninstaller), and nothing of it in HKLM;
#   2. Marendo.exe started from there on a display, its window shown and
#      closed (scripts/test-windows-gui.sh);
#   3. the setup run again over it, as an upgrade: config.json,
#      event_names.json, history.db, logs\ and Export\ stay byte for byte,
#      and a program file the new version no longer has is gone;
#   4. the uninstaller run silently: program files, shortcuts and the entry
#      gone, the settings, history, logs and exported files kept.
# With --first-page, the setup's first page is shown on the display and saved.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

setup=""
program=""
window_check=""
first_page=""
while [ $# -gt 0 ]; do
  case "$1" in
    --setup) setup="$(realpath "$2")"; shift ;;
    --program) program="$(realpath "$2")"; shift ;;
    --window-check) window_check="$(realpath "$2")"; shift ;;
    --first-page) first_page="$(realpath -m "$2")"; shift ;;
    *) echo "usage: $0 --setup EXE --program FOLDER --window-check EXE [--first-page FILE.png]" >&2
       exit 2 ;;
  esac
  shift
done
[ -f "$setup" ] && [ -d "$program" ] && [ -f "$window_check" ] || {
  echo "setup-checks: --setup, --program and --window-check are needed" >&2
  exit 2
}

say() { echo "setup-checks: $*"; }
failures=0
check() { # description, command...
  local what="$1"
  shift
  if "$@"; then
    say "ok: $what"
  else
    say "FAILED: $what"
    failures=$((failures + 1))
  fi
}

. "$here/scripts/wine.sh"
use_wine
scratch="$(mktemp -d)"
trap '"$wineserver" -k 2>/dev/null || true; rm -rf "$scratch"' EXIT

say "making a fresh Wine prefix"
fresh_wine_prefix "$scratch/wineprefix" "$scratch/wineboot.log"
user_dir="$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -n 1)"
# Wine links the prefix's desktop to this machine's home folder; the
# shortcut goes to a desktop of the prefix's own.
if [ -L "$user_dir/Desktop" ]; then
  rm "$user_dir/Desktop"
  mkdir "$user_dir/Desktop"
fi
install_dir="$user_dir/AppData/Local/Programs/Marendo"
start_menu="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Marendo.lnk"
desktop="$user_dir/Desktop/Marendo.lnk"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Marendo'

run_silently() { # program, arguments...: waits for every process it starts
  DISPLAY="" "$wine" "$@"
  local status=$?
  "$wineserver" -w
  return "$status"
}

# The registry key as text (reg export writes UTF-16), empty when missing.
uninstall_entry() {
  rm -f "$scratch/entry.reg"
  DISPLAY="" "$wine" reg export "$key" "$(DISPLAY="" "$wine" winepath -w "$scratch/entry.reg" | tr -d '\r')" /y \
    >/dev/null 2>&1 || true
  [ -f "$scratch/entry.reg" ] && iconv -f UTF-16 -t UTF-8 "$scratch/entry.reg" | tr -d '\r'
}
# A shortcut's target, from the shell link's Unicode strings or its local path.
links_to_marendo() {
  python3 - "$1" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
# Shell link header: size 0x4C and the class id 00021401-0000-0000-C000-000000000046.
ok = data[:4] == b'\x4c\x00\x00\x00' and data[4:20] == bytes.fromhex('0114020000000000c000000000000046')
target = 'Programs\\Marendo\\Marendo.exe'
ok = ok and (target.encode('utf-16-le') in data or target.encode('ascii') in data)
sys.exit(0 if ok else 1)
PY
}
same_files() { # folder A, folder B (B may hold more, listed in $3 as a regex)
  diff <(cd "$1" && find . -type f | sort) <(cd "$2" && find . -type f | grep -Ev "${3:-^$}" | sort) &&
    (cd "$1" && find . -type f -print0 | xargs -0 -I{} cmp -s "{}" "$2/{}")
}

# 1. Silent install.
say "installing silently: $(basename "$setup")"
check "the silent setup ends with status 0" run_silently "$setup" /S
check "the installed folder holds the program folder's files and the uninstaller" \
  same_files "$program" "$install_dir" '^\./Uninstall\.exe$'
check "the uninstaller is there" test -f "$install_dir/Uninstall.exe"
check "a Start-menu shortcut to Marendo.exe" links_to_marendo "$start_menu"
check "a desktop shortcut to Marendo.exe" links_to_marendo "$desktop"
entry="$(uninstall_entry)"
printf '%s\n' "$entry" >"$scratch/entry.txt"
win_install='C:\\\\users\\\\[^\\\\]+\\\\AppData\\\\Local\\\\Programs\\\\Marendo'
check "the entry names Marendo" grep -q '^"DisplayName"="Marendo"$' "$scratch/entry.txt"
check "the entry's publisher" grep -q '^"Publisher"="บริษัท Oltrana จำกัด"$' "$scratch/entry.txt"
version="$(basename "$setup" | sed -n 's/^Marendo-\(.*\)-setup\.exe$/\1/p')"
check "the entry's version $version" grep -q "^\"DisplayVersion\"=\"$version\"\$" "$scratch/entry.txt"
check "the entry's icon is Marendo.exe's" grep -Eq "^\"DisplayIcon\"=\"$win_install\\\\\\\\Marendo\\.exe,0\"$" "$scratch/entry.txt"
check "the entry's uninstaller" grep -Eq "^\"UninstallString\"=\"\\\\\"$win_install\\\\\\\\Uninstall\\.exe\\\\\"\"$" "$scratch/entry.txt"
check "the entry's quiet uninstaller" grep -Eq '^"QuietUninstallString"=".*Uninstall\.exe\\" /S"$' "$scratch/entry.txt"
size_kb="$(sed -n 's/^"EstimatedSize"=dword:\([0-9a-f]*\)$/\1/p' "$scratch/entry.txt")"
folder_kb="$(du -sk --apparent-size "$install_dir" | cut -f1)"
check "the entry's size is the folder's ($folder_kb KB, entry $((16#${size_kb:-0})) KB)" \
  test "$(( (16#${size_kb:-0}) * 10 > folder_kb * 9 && (16#${size_kb:-0}) * 10 < folder_kb * 11 ))" = 1
check "nothing written to HKLM's uninstall list" \
  bash -c "! DISPLAY= '$wine' reg query 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Marendo' >/dev/null 2>&1"

# 2. Marendo.exe from the installed folder, on a display.
say "starting the installed Marendo.exe"
check "Marendo.exe from the installed folder shows its window and ends cleanly" \
  bash "$here/scripts/test-windows-gui.sh" --program "$install_dir" --window-check "$window_check" \
  --screenshot "$scratch/installed.png"

# 3. An upgrade over it keeps what the clerk made.
mkdir -p "$install_dir/logs" "$install_dir/Export"
printf '{\n  "output_dir": "Export",\n  "note": "kept over an upgrade",\n  "devices": []\n}\n' \
  >"$install_dir/config.json"
printf '{"5-75": "สแกนใบหน้าผ่าน"}\n' >"$install_dir/event_names.json"
printf 'SQLite format 3\0history' >"$install_dir/history.db"
printf '2026-12-18 02:00:01 ดึงข้อมูล\n' >"$install_dir/logs/marendo-export-2026-12.log"
printf '1001\t2026-12-18 08:00:00\n' >"$install_dir/Export/สำนักงาน_20261218.txt"
touch "$install_dir/platforms/qold.dll"
kept=(config.json event_names.json history.db logs/marendo-export-2026-12.log "Export/สำนักงาน_20261218.txt")
for file in "${kept[@]}"; do cp "$install_dir/$file" "$scratch/kept-$(basename "$file")"; done
say "installing again over it, silently"
check "the upgrade ends with status 0" run_silently "$setup" /S
for file in "${kept[@]}"; do
  check "the upgrade keeps $file" cmp -s "$install_dir/$file" "$scratch/kept-$(basename "$file")"
done
check "the upgrade removes a program file the new version does not have" \
  test ! -e "$install_dir/platforms/qold.dll"
check "the upgraded folder holds the program folder's files" \
  same_files "$program" "$install_dir" '^\./(Uninstall\.exe|config\.json|event_names\.json|history\.db|logs/.*|Export/.*)$'

# 4. The silent uninstaller keeps the settings and the history.
say "uninstalling silently"
check "the silent uninstaller ends with status 0" run_silently "$install_dir/Uninstall.exe" /S
for file in Marendo.exe marendo-export.exe Qt6Core.dll Uninstall.exe platforms assets; do
  check "the uninstaller removes $file" test ! -e "$install_dir/$file"
done
check "the uninstaller removes the Start-menu shortcut" test ! -e "$start_menu"
check "the uninstaller removes the desktop shortcut" test ! -e "$desktop"
check "the uninstaller removes the Apps & features entry" test -z "$(uninstall_entry)"
for file in "${kept[@]}"; do
  check "the silent uninstaller keeps $file" cmp -s "$install_dir/$file" "$scratch/kept-$(basename "$file")"
done

if [ -n "$first_page" ]; then
  say "the setup's first page, to $first_page"
  check "the setup's first page is saved" \
    bash "$here/scripts/test-windows-gui.sh" --show "$setup" --window-check "$window_check" \
    --screenshot "$first_page"
fi

"$wineserver" -k 2>/dev/null || true
if [ "$failures" -eq 0 ]; then
  say "passed"
else
  say "$failures check(s) FAILED"
  exit 1
fi
