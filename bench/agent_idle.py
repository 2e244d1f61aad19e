#!/usr/bin/env python3
"""The agent at rest: resident memory and CPU while it idles online, and the time from start to
"online" when its identity is already stored.

    bench/agent_idle.py --agent build/linux-release/src/app/tobrinel-desktop \
                        --devserver build/linux-release/tools/devserver/tobrinel-devserver

Linux only (it reads /proc). The agent runs against a devserver on loopback with one small sync
folder and the server's default heartbeat period, as a paired PC sits most of the day.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2e  # noqa: E402  (the end-to-end harness: devserver and agent processes)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def rollup(pid):
    """Proportional and anonymous memory (KiB): RSS counts every shared library page in full."""
    got = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[0] in ("Pss:", "Anonymous:"):
                got[parts[0][:-1]] = int(parts[1])
    return got


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime + stime


def hello_count(server, dev):
    return sum(1 for h in server.hellos(dev) if h.get("via") == "ws")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--devserver", required=True)
    ap.add_argument("--idle", type=float, default=60.0, help="seconds of idle measurement")
    ap.add_argument("--starts", type=int, default=5, help="restarts timed with a stored identity")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="tobrinel-bench-idle-")
    docs = os.path.join(work, "Dokumente")
    os.makedirs(docs)
    for i in range(20):
        with open(os.path.join(docs, f"note-{i}.txt"), "w") as f:
            f.write("Tobrinel " * (i + 1))
    server = e2e.Devserver(args.devserver, work,
                           {"capabilities": ["sync"],
                            "sync": {"scopes": [{"id": "docs", "path": docs}]}})
    agent = e2e.Agent(args.agent, work, "", False)
    try:
        server.start()
        agent.env["TOBRINEL_SERVER_URL"] = server.url
        agent.start()
        dev = e2e.wait_for("the device to pair", server.only_device)
        e2e.wait_for("online", lambda: hello_count(server, dev) >= 1)
        e2e.wait_for("the folder uploaded", lambda: len(server.uploads(dev)) >= 20)
        # Let the first scan's aftermath settle before measuring the resting state.
        time.sleep(2)
        pid = agent.proc.pid
        cpu0, t0 = cpu_seconds(pid), time.monotonic()
        peak = 0
        while time.monotonic() - t0 < args.idle:
            peak = max(peak, rss_kib(pid))
            time.sleep(1)
        cpu1, t1 = cpu_seconds(pid), time.monotonic()
        rss = rss_kib(pid)
        r = rollup(pid)
        cpu_pct = 100.0 * (cpu1 - cpu0) / (t1 - t0)
        print(f"idle online {t1 - t0:.0f} s: RSS {rss / 1024:.1f} MiB (peak {peak / 1024:.1f} MiB), "
              f"PSS {r.get('Pss', 0) / 1024:.1f} MiB, anonymous {r.get('Anonymous', 0) / 1024:.1f} "
              f"MiB, CPU {cpu_pct:.3f} %")

        times = []
        for _ in range(args.starts):
            if agent.stop() != 0:
                print("agent did not exit cleanly on Ctrl-C", file=sys.stderr)
            before = hello_count(server, dev)
            start = time.monotonic()
            agent.start()
            end = time.monotonic() + e2e.DEADLINE
            while hello_count(server, dev) <= before:
                if time.monotonic() > end:
                    raise e2e.Failed("no hello after restart")
                time.sleep(0.005)
            times.append((time.monotonic() - start) * 1000)
        print(f"start to online with a stored identity ({args.starts} starts): median "
              f"{statistics.median(times):.0f} ms, min {min(times):.0f} ms, max {max(times):.0f} ms")
    finally:
        agent.kill()
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
