#!/usr/bin/env bash
# Runs bench/recorder_hooks_bench.cc (Windows build) under Wine on a private Xvfb display of
# 1920x1080: key latency with and without the recorder's hooks, and a full-HD window capture.
#   bench/recorder_hooks_bench.sh [SAMPLES]
# Builds the target first. Uses WINEPREFIX when set, else the project's prefix.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
cmake --preset windows-release >/dev/null
cmake --build --preset windows-release -j1 --target recorder_hooks_bench
source scripts/wine-env
trap wine_env_stop EXIT
wine_env_start 1920x1080x24
wine build/windows-release/bench/recorder_hooks_bench.exe "${1:-500}" 2>/dev/null | tr -d '\r'
