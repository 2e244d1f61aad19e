#!/usr/bin/env python3
"""The Windows tray application under Wine: the time from start to its tray icon and to "online"
with a stored identity, and the idle agent's memory with the main window closed.

    source scripts/wine-env && wine_env_start
    bench/tray_wine.py --agent build/windows-release/src/app/tobrinel-desktop.exe \
                       --devserver build/linux-release/tools/devserver/tobrinel-devserver

Each start begins with no Wine program running in the agent's prefix (as after logging on), so
the times include Wine's own start. Memory is read from /proc for the agent's Wine process.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2e  # noqa: E402  (the end-to-end harness: devserver and agent processes)


def agent_pid(prefix):
    """The Linux process of the agent's Wine process in this prefix."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read()
            if b"tobrinel-desktop.exe" not in cmd:
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if b"WINEPREFIX=" + prefix.encode() + b"\0" in f.read():
                    return int(pid)
        except OSError:
            continue
    return None


def memory_kib(pid):
    got = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                got["rss"] = int(line.split()[1])
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[0] in ("Pss:", "Anonymous:"):
                got[parts[0][:-1].lower()] = int(parts[1])
    return got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--devserver", required=True)
    ap.add_argument("--starts", type=int, default=5)
    ap.add_argument("--idle", type=float, default=20.0, help="seconds idle before reading memory")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="tobrinel-bench-tray-")
    server = e2e.Devserver(args.devserver, work, {"capabilities": ["sync"]})
    agent = e2e.Agent(args.agent, work, "", True)
    log = os.path.join(agent.data_dir(), "logs", "desktop.log")

    def count(what):
        try:
            with open(log, encoding="utf-8", errors="replace") as f:
                return f.read().count(what)
        except OSError:
            return 0

    def start():
        # The tray application: no --headless.
        agent.proc = subprocess.Popen(["wine", agent.binary], env=agent.env, stdout=agent.out,
                                      stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                      start_new_session=True)

    try:
        server.start()
        agent.env["TOBRINEL_SERVER_URL"] = server.url
        start()
        dev = e2e.wait_for("the device to pair", server.only_device)
        e2e.wait_for("online", lambda: len(server.hellos(dev)) >= 1)

        to_tray, to_online = [], []
        for _ in range(args.starts):
            agent.kill()
            trays, hellos = count('"tray icon added"'), len(server.hellos(dev))
            t0 = time.monotonic()
            start()
            end = t0 + e2e.DEADLINE
            tray = online = None
            while tray is None or online is None:
                now = time.monotonic()
                if now > end:
                    raise e2e.Failed("no tray icon or no hello after a start")
                if tray is None and count('"tray icon added"') > trays:
                    tray = now - t0
                if online is None and len(server.hellos(dev)) > hellos:
                    online = now - t0
                time.sleep(0.005)
            to_tray.append(tray * 1000)
            to_online.append(online * 1000)

        def line(name, xs):
            return (f"{name} ({len(xs)} starts): median {statistics.median(xs):.0f} ms, "
                    f"min {min(xs):.0f} ms, max {max(xs):.0f} ms")
        print(line("start to tray icon", to_tray))
        print(line("start to online with a stored identity", to_online))

        time.sleep(args.idle)  # the idle agent, as it sits in the tray
        pid = agent_pid(agent.env["WINEPREFIX"])
        if pid is None:
            raise e2e.Failed("the agent's process was not found")
        m = memory_kib(pid)
        print(f"idle in the tray, main window closed: RSS {m.get('rss', 0) / 1024:.1f} MiB, "
              f"PSS {m.get('pss', 0) / 1024:.1f} MiB, anonymous {m.get('anonymous', 0) / 1024:.1f} MiB")
    finally:
        agent.kill()
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
