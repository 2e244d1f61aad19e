#!/usr/bin/env bash
# Runs bench/wmcp_bench.cc (Windows build) under Wine on a private Xvfb display of 1920x1080.
#   bench/wmcp_bench.sh [ROUNDS]
# Builds the target first. Uses WINEPREFIX when set, else the project's prefix.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
cmake --preset windows-release >/dev/null
cmake --build --preset windows-release -j1 --target wmcp_bench
source scripts/wine-env
trap wine_env_stop EXIT
wine_env_start 1920x1080x24
wine build/windows-release/bench/wmcp_bench.exe "${1:-30}" 2>/dev/null | tr -d '\r'
