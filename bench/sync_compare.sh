#!/usr/bin/env bash
# Two builds of the sync side by side in one run, interleaved round by round so that both see the
# same load of a shared machine, with the standard tools beside them; prints one line per timed
# command (with the load average at the start of each round) and the medians at the end.
#   bench/sync_compare.sh BEFORE_DIR AFTER_DIR [WORK_DIR]
# Each *_DIR holds sync_scan and sync_upload_bench of a release build (linux-release, bench/).
# The trees are those of bench/sync_bench (1 GiB in 10,000 files; 100,000 files of 100 bytes);
# they are made in WORK_DIR when missing (default: a fresh folder under /tmp, removed at the end).
set -euo pipefail
B=$(cd "$1" && pwd)
A=$(cd "$2" && pwd)
work=${3:-$(mktemp -d /tmp/tobrinel-sync-compare.XXXXXX)}
[ -n "${3:-}" ] || trap 'rm -rf "$work"' EXIT
rounds=${ROUNDS:-5}
cd "$work"
if [ ! -d big ]; then
  mkdir -p big
  for d in $(seq -w 0 99); do
    mkdir -p big/d$d
    head -c $((100 * 107374)) /dev/urandom | split -b 107374 -a 3 -d - big/d$d/f
  done
fi
if [ ! -d small ]; then
  mkdir -p small
  for d in $(seq -w 0 999); do
    mkdir -p small/d$d
    (cd small/d$d && head -c 10000 /dev/urandom | split -b 100 -a 3 -d - f)
  done
fi
load() { cut -d' ' -f1 /proc/loadavg; }
t() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc -l; }
secs() { sed -E 's/.*seconds=([0-9.]+).*/\1/'; }
rate() { python3 -c "import json,sys; print(json.load(sys.stdin)['deliver_files_per_s'])"; }
sha() { find big -type f -print0 | xargs -0 sha256sum; }
ssl() { find big -type f -print0 | xargs -0 openssl dgst -sha256; }
declare -A vals
add() { vals[$1]="${vals[$1]:-} $2"; echo "$1 $2"; }
median() { tr ' ' '\n' <<<"${vals[$1]}" | grep . | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

cat $(find big -type f) >/dev/null
for r in $(seq "$rounds"); do
  echo "round $r, load $(load)"
  add sha256sum "$(t sha)"
  add openssl "$(t ssl)"
  for v in B A; do
    rm -rf db; mkdir db
    add "scan_$v" "$("${!v}/sync_scan" db big | secs)"
  done
done
for v in B A; do rm -rf "db_$v"; mkdir "db_$v"; "${!v}/sync_scan" "db_$v" small >/dev/null; done
for r in $(seq "$rounds"); do
  echo "round $r, load $(load)"
  add find "$(t find small -printf '%s %T@\n')"
  for v in B A; do add "rescan_$v" "$("${!v}/sync_scan" "db_$v" small | secs)"; done
done
for r in $(seq 3); do
  echo "round $r, load $(load)"
  for v in B A; do add "loopback_$v" "$("${!v}/sync_upload_bench" --files 10000 | rate)"; done
done
for r in $(seq 2); do
  echo "round $r, load $(load)"
  add delay1_B "$("$B/sync_upload_bench" --files 150 --workers 1 --delay-ms 50 | rate)"
  for v in B A; do add "delay8_$v" "$("${!v}/sync_upload_bench" --files 800 --delay-ms 50 | rate)"; done
done
echo
echo "medians:"
for k in sha256sum openssl scan_B scan_A find rescan_B rescan_A loopback_B loopback_A delay1_B \
         delay8_B delay8_A; do
  printf '  %-12s %s\n' "$k" "$(median "$k")"
done
