#!/usr/bin/env bash
# marendo-export.exe under Wine against simulated terminals, beside the Linux
# build's marendo-export with the same settings and events: the same exit
# status and the same files, byte for byte; and runs that end promptly with
# status 0, again and again (the end of a run once crashed or hung there).
# Run by scripts/test-windows.sh, which sets:
#   WINE            the wine64 program (WINEPREFIX set up, with the test
#                   certificate among its trusted roots)
#   SIM             the simulated terminal (a program of this machine)
#   LINUX_EXPORT    the Linux build's marendo-export
#   WINDOWS_EXPORT  marendo-export.exe
#   SOURCE          the source tree
set -uo pipefail
: "${WINE:?}" "${SIM:?}" "${LINUX_EXPORT:?}" "${WINDOWS_EXPORT:?}" "${SOURCE:?}"

work="$(mktemp -d)"
sims=()
cleanup() {
  for pid in "${sims[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "export-checks: FAILED: $*" >&2
  failures=$((failures + 1))
}

testdata="$SOURCE/tools/isapi-sim/testdata"
# Three days of generated events, the same on every run.
events=(--first-day 2026-08-03 --days 3 --per-day 60 --seed 7)

# start_sim NAME ARGS...: a simulated terminal; its port in port_NAME.
start_sim() {
  local name="$1"
  shift
  local port_file="$work/port-$name"
  "$SIM" --port 0 --port-file "$port_file" "$@" >/dev/null 2>"$work/sim-$name.log" &
  sims+=($!)
  for _ in $(seq 1 400); do
    [ -s "$port_file" ] && break
    sleep 0.05
  done
  [ -s "$port_file" ] || {
    cat "$work/sim-$name.log" >&2
    echo "export-checks: the simulated terminal $name did not start" >&2
    exit 1
  }
  printf -v "port_$name" '%s' "$(cat "$port_file")"
}

start_sim json "${events[@]}"
start_sim xml "${events[@]}" --fault json-not-json --serial XMLONLY01
start_sim basic "${events[@]}" --auth basic
start_sim https "${events[@]}" --tls-cert "$testdata/cert.pem" --tls-key "$testdata/key.pem"
# Its plain twin for the Linux program (below): the same events from a unit of
# its own, as a terminal read twice in one run would be read only once.
start_sim https_twin "${events[@]}"
# A long HTTPS search, 30 events a page: its TLS handshakes are counted.
start_sim pages --first-day 2026-08-03 --days 1 --events 3000 --max-results 30 \
  --tls-cert "$testdata/cert.pem" --tls-key "$testdata/key.pem"

# terminal NAME PORT [HTTPS] [PASSWORD]: one terminal of the settings.
terminal() {
  local https=false
  [ "${3:-}" = https ] && https=true
  printf '{"name": "%s", "host": "127.0.0.1", "port": %s, "username": "admin", "password": "%s", "use_https": %s, "enabled": true}' \
    "$1" "$2" "${4:-demo12345}" "$https"
}

# settings FILE PARALLEL FORMAT TERMINAL...: a settings file.
settings() {
  local file="$1" parallel="$2" format="$3"
  shift 3
  local list
  list="$(
    IFS=,
    echo "$*"
  )"
  mkdir -p "$(dirname "$file")"
  printf '{"devices": [%s], "format": %s, "output_dir": "", "timeout": 15, "parallel_terminals": %s}\n' \
    "$list" "$format" "$parallel" >"$file"
}

plain_format='{}'
# Thai, cp874, merged, Buddhist years, the names and layouts of the C locale,
# LF line ends, a header and a footer.
thai_format='{"encoding": "cp874", "merge_devices": true, "buddhist_year": true, "line_ending": "LF",
  "line_template": "{id}|{name}|{date}|{time}|{datetime}|{device}|{event}",
  "date_format": "%a %A %d %b %B %Y %y %j %U %W %V %G",
  "time_format": "%I:%M:%S %p %r %X %x %c",
  "datetime_format": "%#d/%#m/%Y %H:%M %z %Z",
  "header": "ผลการดึงข้อมูล {start} ถึง {end}", "footer": "รวม {count} รายการ",
  "filename_template": "รวม_{start}_{end}.txt"}'

range=(--from 2026-08-03 --to 2026-08-05)

# run_export SIDE DIR ARGS...: one run of the Linux or the Windows program
# with the settings in DIR/config.json, writing to DIR/out; prints its status.
# A run that has not ended after 120 seconds counts as hung (status 124).
run_export() {
  local side="$1" dir="$2"
  shift 2
  rm -rf "$dir/out"
  mkdir -p "$dir/out"
  if [ "$side" = linux ]; then
    timeout 120 "$LINUX_EXPORT" --config "$dir/config.json" --output "$dir/out" "$@" \
      >"$dir/stdout.txt" 2>"$dir/stderr.txt"
  else
    timeout 120 "$WINE" "$WINDOWS_EXPORT" --config "Z:$dir/config.json" --output "Z:$dir/out" "$@" \
      >"$dir/stdout.txt" 2>"$dir/stderr.txt"
  fi
  echo $?
}

# same NAME PARALLEL FORMAT TERMINALS... -- ARGS...: the two programs with the
# same settings give the same status and the same files.
same() {
  local name="$1" parallel="$2" format="$3"
  shift 3
  local terminals=()
  while [ "$1" != -- ]; do
    terminals+=("$1")
    shift
  done
  shift
  local linux_dir="$work/$name/linux" windows_dir="$work/$name/windows"
  settings "$linux_dir/config.json" "$parallel" "$format" "${terminals[@]}"
  settings "$windows_dir/config.json" "$parallel" "$format" "${terminals[@]}"
  # The Linux program cannot be told to trust the test certificate (it uses
  # the system's trust store): it reads the HTTPS terminal's plain twin, which
  # serves the same events.
  sed -i "s/\"port\": $port_https, \(.*\)\"use_https\": true/\"port\": $port_https_twin, \1\"use_https\": false/" \
    "$linux_dir/config.json"
  local linux_status windows_status
  linux_status="$(run_export linux "$linux_dir" "$@")"
  windows_status="$(run_export windows "$windows_dir" "$@")"
  if [ "$linux_status" != "$windows_status" ]; then
    fail "$name: status $windows_status on Windows, $linux_status on Linux"
    sed 's/^/  windows: /' "$windows_dir/stderr.txt" >&2
    return
  fi
  if ! diff -r "$linux_dir/out" "$windows_dir/out" >"$work/$name.diff"; then
    fail "$name: the files differ"
    head -n 20 "$work/$name.diff" >&2
    return
  fi
  local count
  count="$(find "$windows_dir/out" -type f | wc -l)"
  echo "export-checks: $name: status $windows_status on both, $count identical file(s)"
  [ "$count" -gt 0 ] || [ "${EXPECT_NO_FILES:-}" = 1 ] || fail "$name: no file written"
}

json="$(terminal "ประตูหน้า (JSON)" "$port_json")"
xml="$(terminal "ประตูหลัง (XML)" "$port_xml")"
basic="$(terminal "ประตูข้าง (Basic)" "$port_basic")"
https="$(terminal "ประตูหลัก (HTTPS)" "$port_https" https)"
wrong="$(terminal "ประตูรหัสผิด" "$port_json" "" wrong-password)"

same json-digest 4 "$plain_format" "$json" -- "${range[@]}"
same xml-only 4 "$plain_format" "$xml" -- "${range[@]}"
same basic 4 "$plain_format" "$basic" -- "${range[@]}"
same https 4 "$plain_format" "$https" -- "${range[@]}"
same thai-cp874-merged 1 "$thai_format" "$json" "$xml" "$https" -- "${range[@]}"
same all-four 4 "$plain_format" "$json" "$xml" "$basic" "$https" -- "${range[@]}"
same one-failed 4 "$plain_format" "$json" "$wrong" -- "${range[@]}"
EXPECT_NO_FILES=1 same bad-arguments 4 "$plain_format" "$json" -- --from 2026-08-05 --to 2026-08-03

# The end of a run, again and again: status 0 and a prompt end every time,
# with one terminal and with several read at once.
# repeat LABEL ROUND PARALLEL TERMINAL...: one run that must end promptly
# with status 0.
repeat() {
  local label="$1" round="$2" parallel="$3"
  shift 3
  local dir="$work/repeat-$label-$round"
  settings "$dir/config.json" "$parallel" "$plain_format" "$@"
  local started=$SECONDS got
  got="$(run_export windows "$dir" "${range[@]}" --quiet)"
  if [ "$got" != 0 ]; then
    fail "repeated run $round ($label, $parallel at once): status $got after $((SECONDS - started))s"
    sed 's/^/  /' "$dir/stderr.txt" | head -n 5 >&2
  fi
}
for round in 1 2 3 4 5; do
  repeat json "$round" 1 "$json"
  repeat xml "$round" 1 "$xml"
  repeat both "$round" 4 "$json" "$xml"
done
echo "export-checks: 15 repeated runs done"

# The handshakes of a 100-page HTTPS search (3,000 events, 30 a page).
dir="$work/handshakes"
settings "$dir/config.json" 1 "$plain_format" "$(terminal "หน้าละ 30" "$port_pages" https)"
curl -s -X POST "https://127.0.0.1:$port_pages/__sim/reset" -k >/dev/null
got="$(run_export windows "$dir" --from 2026-08-03 --to 2026-08-03 --quiet)"
[ "$got" = 0 ] || fail "the 100-page HTTPS search: status $got"
stats="$(curl -s "https://127.0.0.1:$port_pages/__sim/stats" -k)"
python3 - "$stats" <<'PY'
import json, sys
stats = json.loads(sys.argv[1])
searches = sum(1 for r in stats["requests"] if "AcsEvent" in r["target"])
print(f"export-checks: 100-page HTTPS search under Wine: {stats['exchanges']} exchanges "
      f"({searches} searches), TLS handshakes: {stats['tls']['full']} full, "
      f"{stats['tls']['resumed']} resumed")
PY

if [ "$failures" -eq 0 ]; then
  echo "export-checks: passed"
else
  echo "export-checks: $failures failure(s)" >&2
fi
[ "$failures" -eq 0 ]
