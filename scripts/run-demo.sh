#!/usr/bin/env bash
# Installs what is missing, builds, starts two simulated terminals on loopback
# (one answering JSON, one XML-only) with a week of events, prepares a demo
# program folder and starts Marendo from it. The terminals stop when the
# program ends, however it ends.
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
  trap - EXIT INT TERM HUP
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
# However the program or this script ends (closed, crashed, Ctrl+C, the
# terminal window closed), the simulated terminals stop with it.
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Starts one simulated terminal and stores the port it chose in the variable
# named by the first argument. It runs in this shell, not in a $(...)
# subshell, so that its process id reaches the clean-up list.
start_sim() {
  local port_var="$1"; shift
  local out; out="$(mktemp)"
  "$sim" --port 0 --password "$password" --days 7 "$@" >"$out" 2>/dev/null &
  local sim_pid=$!
  pids+=("$sim_pid")
  # Should this script be killed outright, where no trap runs, a watcher
  # still stops the terminal once the script is gone.
  (
    trap - EXIT INT TERM HUP
    while kill -0 "$$" 2>/dev/null; do sleep 1; done
    kill "$sim_pid" 2>/dev/null || true
  ) &
  pids+=("$!")
  for _ in $(seq 1 100); do
    if [ -s "$out" ]; then
      printf -v "$port_var" '%s' "$(head -n 1 "$out")"
      rm -f "$out"
      return 0
    fi
    sleep 0.1
  done
  rm -f "$out"
  echo "run-demo: the simulated terminal did not start" >&2
  return 1
}

start_sim json_port --name "Front door" --model DS-K1T671M
start_sim xml_port --name "Back door" --model DS-K1T341AM --seed 2 --fault json-404

rm -rf "$demo_dir"
mkdir -p "$demo_dir"
cp "$here/$build_dir/app/Marendo" "$demo_dir/"
cp -r "$here/assets" "$demo_dir/assets"
"$here/$build_dir/tools/make-demo-config/make-demo-config" \
  "$demo_dir/config.json" "$demo_dir/Export" "$json_port" "$xml_port" "$password"

echo "run-demo: simulated terminals on 127.0.0.1:$json_port (JSON) and 127.0.0.1:$xml_port (XML only)"
echo "run-demo: program folder $demo_dir"
# Not exec'd: this shell stays to stop the terminals when the program ends.
"$demo_dir/Marendo"
