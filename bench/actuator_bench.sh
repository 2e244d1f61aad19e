#!/usr/bin/env bash
# Runs bench/actuator_bench.cc (Windows build) under Wine on a private Xvfb display of 1920x1080,
# with our helper program windows-mcp.exe.
#   bench/actuator_bench.sh [ROUNDS]
# Builds the targets first. Uses WINEPREFIX when set, else the project's prefix.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
cmake --preset windows-release >/dev/null
cmake --build --preset windows-release -j1 --target actuator_bench windows-mcp test_window
source scripts/wine-env
trap wine_env_stop EXIT
wine_env_start 1920x1080x24
helper=$(winepath -w build/windows-release/src/app/windows-mcp/windows-mcp.exe)
target=$(winepath -w build/windows-release/tests/platform/test_window.exe)
wine build/windows-release/bench/actuator_bench.exe "$helper" "$target" "${1:-20}" 2>/dev/null | tr -d '\r'
