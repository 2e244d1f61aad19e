#!/usr/bin/env bash
# The agent's upload of one large file to the devserver on loopback, next to `curl -T` of the same
# file to the same storage, plus the agent's peak memory for several file and part sizes.
#   bench/upload_bench.sh [MiB] [runs]      (defaults: 1024 MiB, 3 runs each)
# Needs a release build: cmake --preset linux-release && cmake --build --preset linux-release
#   --target upload_bench tobrinel-devserver
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build/linux-release}
mib=${1:-1024}
runs=${2:-3}
port=${PORT:-18787}
server=http://127.0.0.1:$port
work=$(mktemp -d)
devserver_pid=""
cleanup() {
  [ -n "$devserver_pid" ] && kill "$devserver_pid" 2>/dev/null && wait "$devserver_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

json() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }

start_devserver() {  # part size in bytes
  [ -n "$devserver_pid" ] && kill "$devserver_pid" && wait "$devserver_pid" 2>/dev/null || true
  "$build/tools/devserver/tobrinel-devserver" --listen 127.0.0.1:$port --auto-claim \
    --part-size "$1" --log-level error &
  devserver_pid=$!
  for _ in $(seq 100); do curl -sf -o /dev/null "$server/" && break; sleep 0.1; done
  local p
  p=$(curl -sf -X POST "$server/v1/device/pairings/" -H 'Content-Type: application/json' -d '{
    "agent_version": "bench", "capabilities": ["sync"], "hostname": "bench", "platform": "windows",
    "public_key": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}')
  token=$(curl -sf "$server/v1/device/pairings/$(echo "$p" | json '["pairing_id"]')/" \
    -H "Authorization: Bearer $(echo "$p" | json '["poll_secret"]')" | json '["token"]')
}

# A plain PUT of the whole file to a presigned URL of the same storage.
curl_put() {
  local file=$1 size up url
  size=$(stat -c %s "$file")
  up=$(curl -sf -X POST "$server/v1/device/uploads/" -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' -d "{\"filename\": \"f\", \"idempotency_key\": \"curl-$RANDOM$RANDOM\",
    \"purpose\": \"run\", \"sha256\": \"$(printf '0%.0s' $(seq 64))\", \"size\": $size}" | json '["upload_id"]')
  url=$(curl -sf -X POST "$server/v1/device/uploads/$up/parts/" -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' -d '{"part_numbers": [1]}' | json '["parts"][0]["url"]')
  curl -sf -T "$file" -H 'Expect:' -o /dev/null -w '%{time_total}' "$url"
}

file=$work/file.bin
head -c "${mib}M" /dev/urandom >"$file"
bytes=$(stat -c %s "$file")

echo "== throughput: ${mib} MiB, 8 MiB parts, $runs runs each =="
start_devserver $((8 << 20))
for i in $(seq "$runs"); do
  agent=$("$build/bench/upload_bench" "$server" "$token" "$file")
  curl_s=$(curl_put "$file")
  python3 - "$agent" "$curl_s" "$bytes" <<'PY'
import json, sys
a = json.loads(sys.argv[1]); c = float(sys.argv[2]); b = float(sys.argv[3])
cm = b / 1e6 / c
print(f"agent: parts {a['parts_MBps']:.0f} MB/s, whole delivery {a['deliver_MBps']:.0f} MB/s "
      f"(hash {a['hash_MBps']:.0f} MB/s), peak RSS {a['peak_rss_kib']/1024:.1f} MiB | "
      f"curl -T: {cm:.0f} MB/s | agent/curl: parts {a['parts_MBps']/cm:.2f}, "
      f"whole {a['deliver_MBps']/cm:.2f}")
PY
done

echo "== peak RSS by file and part size =="
small=$work/small.bin
head -c 64M "$file" >"$small"
for part in $((8 << 20)) $((64 << 20)); do
  start_devserver "$part"
  for f in "$small" "$file"; do
    agent=$("$build/bench/upload_bench" "$server" "$token" "$f")
    echo "file $(( $(stat -c %s "$f") >> 20 )) MiB, part $((part >> 20)) MiB: peak RSS" \
      "$(echo "$agent" | json '["peak_rss_kib"]') KiB"
  done
done
