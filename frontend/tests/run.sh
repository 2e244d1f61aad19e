#!/usr/bin/env bash
# The web UI's tests: the view logic under Vitest, then the views in Debian's chromium against the
# real agent and devserver of a Linux build. The PNGs of the views and the measurements go to
# BUILD/ui-report. The last line is "ui: N passed, N failed".
#   frontend/tests/run.sh build/linux-debug
set -uo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
cd "$(dirname "$0")/.."
report="$build/ui-report"
rm -rf "$report" && mkdir -p "$report"

unit="$report/vitest.json"
timeout 300 node node_modules/vitest/vitest.mjs run --reporter=json --outputFile="$unit" >"$report/vitest.out" 2>&1
read -r up uf < <(node -e '
  try { const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
        console.log(r.numPassedTests, r.numFailedTests + (r.success || r.numFailedTests ? 0 : 1)); }
  catch { console.log("0 1"); }' "$unit")
echo "ui unit: $up passed, $uf failed"
[ "$uf" = 0 ] || cat "$report/vitest.out"

timeout 600 node tests/browser.mjs --agent "$build/src/app/tobrinel-desktop" \
  --devserver "$build/tools/devserver/tobrinel-devserver" --dist "$build/src/ui/dist" \
  --out "$report" | tee "$report/browser.out"
line=$(grep -Eo '^browser ui: [0-9]+ passed, [0-9]+ failed' "$report/browser.out" | tail -n1)
bp=0; bf=1
[ -n "$line" ] && read -r bp bf < <(echo "$line" | awk '{print $3, $5}')
echo "ui: $((up + bp)) passed, $((uf + bf)) failed"
