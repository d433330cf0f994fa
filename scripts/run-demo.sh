#!/usr/bin/env bash
# Installs what is missing, builds, starts two simulated terminals on loopback
# (one answering JSON, one XML-only) with a week of events, prepares a demo
# program folder and starts Marendo from it. The terminals stop when the
# program closes.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/install-deps.sh

build_dir="${MARENDO_BUILD_DIR:-build}"
cmake --preset default -B "$build_dir" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)" --target Marendo isapi-sim make-demo-config

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run-demo: no graphical display here (DISPLAY is not set); run this on a desktop, or under xvfb-run to try it headless." >&2
  exit 1
fi

demo_dir="$here/$build_dir/demo"
password="demo12345"
sim="$here/$build_dir/tools/isapi-sim/isapi-sim"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

# Starts one simulated terminal and prints the port it chose.
start_sim() {
  local out; out="$(mktemp)"
  "$sim" --port 0 --password "$password" --days 7 "$@" >"$out" 2>/dev/null &
  pids+=("$!")
  for _ in $(seq 1 100); do
    if [ -s "$out" ]; then head -n 1 "$out"; rm -f "$out"; return 0; fi
    sleep 0.1
  done
  echo "run-demo: the simulated terminal did not start" >&2
  return 1
}

json_port="$(start_sim --name "Front door" --model DS-K1T671M)"
xml_port="$(start_sim --name "Back door" --model DS-K1T341AM --seed 2 --fault json-404)"

rm -rf "$demo_dir"
mkdir -p "$demo_dir"
cp "$here/$build_dir/app/Marendo" "$demo_dir/"
cp -r "$here/assets" "$demo_dir/assets"
"$here/$build_dir/tools/make-demo-config/make-demo-config" \
  "$demo_dir/config.json" "$demo_dir/Export" "$json_port" "$xml_port" "$password"

echo "run-demo: simulated terminals on 127.0.0.1:$json_port (JSON) and 127.0.0.1:$xml_port (XML only)"
echo "run-demo: program folder $demo_dir"
"$demo_dir/Marendo"
