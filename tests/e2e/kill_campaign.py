#!/usr/bin/env python3
"""Kill campaign: the real agent against the devserver, killed without warning again and again.

The agent is started on one data directory and killed hard (SIGKILL; under Wine TerminateProcess
through `taskkill /F`, so it gets no chance to clean up) at random moments of pairing, the first
scan, multi-part uploads, message delivery and configuration changes, then started again. After
the last start the campaign waits until the agent is idle, stops it with Ctrl-C and checks what
must hold whatever the kills hit:

  starts      every start ran until it was killed (no crash at start after a kill)
  files       every file of the synced folders is on the server with its SHA-256, once
  messages    every message the agent queued reached the server, each key recorded once (repeats
              only counted as duplicates) and no step or result under two keys
  uploads     no upload left open on the server
  outbox      the agent's outbox holds nothing pending, and nothing failed for another reason
              than a file that changed or went away under it

    kill_campaign.py --agent build/linux-debug/src/app/tobrinel-desktop \\
        --devserver build/linux-debug/tools/devserver/tobrinel-devserver --kills 10
    kill_campaign.py --wine --agent build/windows-release/src/app/tobrinel-desktop.exe ...

The moments are drawn from a seeded generator; the seed is printed first, and --seed replays a
campaign. The last line is "e2e kills: N passed, N failed", one count per check above.
"""

import argparse
import collections
import hashlib
import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import Agent, Devserver, Failed, close_run, sha256_file, wait_for  # noqa: E402

MiB = 1024 * 1024
PART = 8 * MiB
PHASES = ["scan", "upload", "messages", "config"]
CHECKS = ["starts", "files", "messages", "uploads", "outbox"]


def says_idle(out):
    """Whether the agent's console output (of one start) last said: nothing waiting in its queue,
    and the folders scanned."""
    q = out.rfind("Warteschlange: ")
    if q < 0 or not out[q:].startswith("Warteschlange: 0 ausstehend"):
        return False
    return out.rfind("Ordner-Sync: aktuell") > out.rfind("Ordner-Sync: durchsuche")


class Campaign:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.dir = tempfile.mkdtemp(prefix="tobrinel-kills-")
        self.docs = os.path.join(self.dir, "Dokumente")
        self.pics = os.path.join(self.dir, "Bilder")
        os.makedirs(self.docs)
        os.makedirs(self.pics)
        self.server = None
        self.agent = None
        self.dev = None
        self.pics_added = False
        self.file_no = 0
        self.batch_no = 0
        self.batches = []  # batch ids sent
        self.faults = []  # what went wrong on the way (a start that ended by itself)
        self.kills = collections.Counter()
        # Under Wine a start takes seconds before the agent does anything: moments are scaled.
        self.slow = 4.0 if args.wine else 1.0

    # ---- set-up ----

    def winpath(self, p):
        if not self.args.wine:
            return p
        return subprocess.run(["winepath", "-w", p], capture_output=True, text=True,
                              check=True).stdout.strip()

    def scope(self, sid, path):
        return {"id": sid, "path": self.winpath(path)}

    def start(self):
        cfg = {"capabilities": ["sync", "execute"],
               "execute": {"consent": {"granted_at": "now"}},
               "heartbeat_interval_seconds": 2,
               "sync": {"scopes": [self.scope("docs", self.docs)]}}
        self.server = Devserver(self.args.devserver, self.dir, cfg)
        self.server.start()
        # Slow storage, so that kills land between the parts of an upload.
        self.server.call("PUT", "/admin/faults",
                         {"delays": [{"operation": "StoragePut", "seconds": 0.3}]})
        self.agent = Agent(self.args.agent, self.dir, self.server.url, self.args.wine)
        # Both folders are chosen on this PC from the start: the sync may read only those.
        self.chosen = [self.winpath(self.docs), self.winpath(self.pics)]
        # Update checks go to the devserver too (it has no release: nothing to install).
        self.agent.env["TOBRINEL_UPDATE_FEED"] = self.server.url + "/desktop/stable/latest.json"
        # The first scan finds these: small files in folders and two files of whole parts.
        for i in range(30):
            self.write(self.docs, os.path.join(f"ordner-{i % 4}", f"notiz-{i}.txt"),
                       self.rng.randrange(0, 64 * 1024))
        self.write(self.docs, "archiv-a.bin", 2 * PART)
        self.write(self.docs, "archiv-b.bin", 3 * PART)

    def write(self, root, rel, size):
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(self.rng.randbytes(size))
        return p

    def close(self, ok):
        close_run(self, ok)

    # ---- one start and its kill ----

    def hard_kill(self):
        """Ends the agent at once: SIGKILL, or TerminateProcess under Wine."""
        proc = self.agent.proc
        if proc.poll() is None:
            if self.args.wine:
                subprocess.run(["wine", "taskkill", "/F", "/IM", os.path.basename(self.args.agent)],
                               env=self.agent.env, capture_output=True, timeout=60)
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    raise Failed("the agent outlived taskkill /F")
            else:
                proc.send_signal(signal.SIGKILL)
                proc.wait()
        self.agent.proc = None

    def alive(self, since, what):
        """The agent must still run; a start that ended by itself is a fault worth the log."""
        code = self.agent.proc.poll()
        if code is not None:
            out = self.agent.output()[since:]
            self.faults.append(f"{what}: the agent ended by itself with {code}: {out[-1500:]!r}")
            return False
        return True

    def hellos(self):
        return len(self.server.hellos(self.dev)) if self.dev else 0

    def wait_online(self, before, limit):
        """Waits up to `limit` s for a hello after `before`; False when none came (not a fault:
        a kill may land before the session)."""
        end = time.monotonic() + limit
        while time.monotonic() < end and self.agent.proc.poll() is None:
            # A kill during pairing may have lost the credentials: the agent then pairs again as
            # a new device, and batches and configuration must go to that one.
            newest = self.newest_device()
            if newest != self.dev:
                self.dev, before = newest, 0
            if self.hellos() > before:
                return True
            time.sleep(0.1)
        return False

    def pause(self, lo, hi):
        time.sleep(self.rng.uniform(lo, hi) * self.slow)

    def round(self, n, phase):
        since = len(self.agent.output())
        hellos = self.hellos()
        note = ""
        if phase == "scan":
            # New files and a moved and a removed one for the scan after the start.
            for i in range(self.rng.randrange(5, 20)):
                self.file_no += 1
                self.write(self.docs, os.path.join(f"neu-{n}", f"datei-{self.file_no}.txt"),
                           self.rng.randrange(0, 200 * 1024))
            self.shuffle_files()
            self.agent.start(self.chosen)
            self.pause(0, 2.5)
        elif phase == "upload":
            self.file_no += 1
            parts = self.rng.randrange(2, 4)
            name = f"gross-{self.file_no}.bin"
            self.write(self.docs, name, parts * PART)
            self.agent.start(self.chosen)
            # Killed after a random number of its parts arrived.
            want = self.rng.randrange(0, parts)
            try:
                wait_for(f"{want} parts of {name}", lambda: self.parts_of(name) >= want
                         or self.agent.proc.poll() is not None, deadline=60 * self.slow)
            except Failed:
                pass
            self.pause(0, 0.6)
            note = f" after {self.parts_of(name)}/{parts} parts of {name}"
            # Now and then the user changes or removes the file before the next start.
            self.edit_later = (name, self.rng.random())
        elif phase == "messages":
            self.agent.start(self.chosen)
            self.wait_online(hellos, 30 * self.slow)
            for _ in range(self.rng.randrange(1, 4)):
                self.send_batch()
            # The simulated actions take 0.2 s each: the kill falls between their steps and
            # their deliveries.
            self.pause(0.2, 3.0)
        elif phase == "config":
            self.agent.start(self.chosen)
            self.wait_online(hellos, 30 * self.slow)
            self.change_config()
            self.pause(0, 1.5)
        else:  # pairing
            self.agent.start(self.chosen)
            self.pause(0, 2.0)
        if self.alive(since, f"kill {n} ({phase})"):
            self.kills[phase] += 1
        self.hard_kill()
        print(f"kill {n} {phase}{note}", flush=True)
        self.dev = self.newest_device()
        if phase == "upload":
            name, r = self.edit_later
            p = os.path.join(self.docs, name)
            if r < 0.25:
                with open(p, "ab") as f:
                    f.write(self.rng.randbytes(1000))
                print(f"  {name} grew while its upload was open", flush=True)
            elif r < 0.35:
                os.unlink(p)
                print(f"  {name} was removed while its upload was open", flush=True)

    def newest_device(self):
        """The device the agent speaks as: the last one paired (an earlier one is left behind
        only when a kill lost the credentials)."""
        devs = sorted(self.server.devices(), key=lambda d: d["created_at"])
        return devs[-1]["device_id"] if devs else None

    def parts_of(self, name):
        if not self.dev:
            self.dev = self.newest_device()
            if not self.dev:
                return 0
        n = 0
        for u in self.server.uploads(self.dev):
            if u.get("request", {}).get("filename") == name:
                n = max(n, len(u.get("parts", [])))
        return n

    def shuffle_files(self):
        """Renames one small file and removes another, so that the scan has moves and deletions."""
        small = []
        for root, _, names in os.walk(self.docs):
            small += [os.path.join(root, x) for x in names if x.endswith(".txt")]
        small.sort()
        if len(small) < 4:
            return
        a, b = self.rng.sample(small, 2)
        if self.args.renames:
            os.rename(a, a[:-4] + "-umbenannt.txt")
        os.unlink(b)

    def send_batch(self):
        self.batch_no += 1
        bid = f"b{self.batch_no}"
        actions = [{"id": f"a{i}", "kind": "click", "x": 10 * i, "y": 20}
                   for i in range(1, self.rng.randrange(3, 9))]
        self.server.call("POST", f"/admin/devices/{self.dev}/messages",
                         {"type": "run.batch", "run_id": "run-kills", "batch_id": bid,
                          "actions": actions})
        self.batches.append(bid)

    def change_config(self):
        patch = {"heartbeat_interval_seconds": self.rng.choice([2, 3, 5])}
        if not self.pics_added or self.rng.random() < 0.3:
            if not self.pics_added:
                for i in range(8):
                    self.write(self.pics, f"bild-{i}.raw", self.rng.randrange(1000, 300 * 1024))
                self.write(self.pics, "panorama.raw", 2 * PART)
                self.pics_added = True
            patch["sync"] = {"scan_interval_seconds": self.rng.choice([60, 120, 300]),
                             "scopes": [self.scope("docs", self.docs),
                                        self.scope("bilder", self.pics)]}
        self.server.call("PATCH", f"/admin/devices/{self.dev}/config", patch)

    # ---- the end ----

    def settle(self):
        """Starts the agent once more and waits until it is idle: every file of the folders on
        the server, nothing waiting in either direction, and the agent reporting an empty queue
        and a finished scan for a while."""
        self.server.call("DELETE", "/admin/faults")
        since = len(self.agent.output())
        self.agent.start(self.chosen)
        self.dev = wait_for("the device to pair", self.newest_device)
        last = [None, time.monotonic()]

        def quiet():
            if not self.alive(since, "the last start"):
                return True
            if not says_idle(self.agent.output()[since:]):
                return False
            if self.server.call("GET", f"/admin/devices/{self.dev}")["outgoing_pending"]:
                return False
            d = self.server.call("GET", f"/admin/devices/{self.dev}")
            seen = (d["messages"], d["duplicates"], json.dumps(d["uploads"], sort_keys=True))
            if seen != last[0]:
                last[0], last[1] = seen, time.monotonic()
                return False
            # Nothing changed on the server for a few seconds while the agent said it was idle.
            return time.monotonic() - last[1] >= 3 * self.slow

        wait_for("the agent to be idle", quiet, deadline=300 * self.slow)

    def local_files(self):
        out = {}
        roots = [("docs", self.docs)] + ([("bilder", self.pics)] if self.pics_added else [])
        for sid, root in roots:
            for d, _, names in os.walk(root):
                for x in names:
                    p = os.path.join(d, x)
                    out[(sid, os.path.relpath(p, root).replace(os.sep, "/"))] = sha256_file(p)
        return out

    def all_uploads(self):
        ups = []
        for d in self.server.devices():
            ups += self.server.uploads(d["device_id"])
        return ups

    def outbox_rows(self):
        path = os.path.join(self.agent.data_dir(), "outbox.db")
        con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        try:
            return con.execute("SELECT kind, idempotency_key, payload, state, last_error FROM items"
                               " ORDER BY id").fetchall()
        finally:
            con.close()

    def check(self):
        """Runs every check; returns {check: [problems]}."""
        problems = {c: [] for c in CHECKS}
        problems["starts"] += self.faults
        code = self.agent.stop()
        if code != 0:
            problems["starts"].append(f"the last start ended with {code} after Ctrl-C")

        devices = self.server.devices()
        uploads = self.all_uploads()
        completed = [u for u in uploads if u.get("status") == "completed"]
        # Files: each one on the server with its content's digest, and no file stored twice.
        by_hash = {u.get("sha256") for u in completed}
        files = self.local_files()
        for (sid, rel), h in sorted(files.items()):
            if h not in by_hash:
                problems["files"].append(f"{sid}/{rel} ({h[:12]}) is not on the server")
        per_key = collections.Counter(u["idempotency_key"] for u in completed)
        per_file = collections.Counter(
            (u["sha256"], json.dumps(u["request"].get("sync", {}).get("scope_id")),
             u["request"].get("sync", {}).get("rel_path")) for u in completed)
        problems["files"] += [f"upload key {k} completed {n} times" for k, n in per_key.items() if n > 1]
        problems["files"] += [f"{f[2]} ({f[0][:12]}) stored {n} times" for f, n in per_file.items() if n > 1]

        # Messages: each key once (the server keeps one record per key and counts repeats); no
        # step or result of a batch under a second key.
        messages = []
        for d in devices:
            messages += self.server.messages(d["device_id"])
        keys = collections.Counter(m["idempotency_key"] for m in messages if m["idempotency_key"])
        problems["messages"] += [f"key {k} recorded {n} times" for k, n in keys.items() if n > 1]
        logical = collections.Counter()
        for m in messages:
            body = m["message"]
            if m["type"] == "run.step":
                logical[("step", body.get("batch_id"), body.get("action_id"))] += 1
            elif m["type"] == "run.result":
                logical[("result", body.get("batch_id"))] += 1
            elif m["type"] == "sync.moved":
                # Paths here are never used twice: a second record is the same event again.
                logical[("moved", body.get("scope_id"), body.get("from"), body.get("to"))] += 1
            elif m["type"] == "sync.deleted":
                logical[("deleted", body.get("scope_id"), body.get("rel_path"))] += 1
        problems["messages"] += [f"{k} recorded {n} times under different keys"
                                 for k, n in logical.items() if n > 1]

        # Uploads: none left open.
        for u in uploads:
            if u.get("status") == "in_progress":
                problems["uploads"].append(
                    f"upload {u['upload_id']} of {u['request'].get('filename')} left open with "
                    f"{len(u.get('parts', []))}/{u['part_count']} parts")

        # The outbox: everything delivered, and every delivered item on the server.
        rows = self.outbox_rows()
        states = collections.Counter(r[3] for r in rows)
        upload_keys = {u["idempotency_key"] for u in completed}
        for kind, key, payload, state, err in rows:
            if state == "pending":
                problems["outbox"].append(f"{kind} {key} still pending (last error: {err})")
            elif state == "dead":
                if not err or not ("source file is gone" in err or "source file changed" in err):
                    problems["outbox"].append(f"{kind} {key} failed: {err}")
            elif kind == "message":
                mk = json.loads(payload).get("idempotency_key")
                if mk and mk not in keys:
                    problems["messages"].append(f"message {mk} delivered by the outbox but not on the server")
            elif kind == "upload" and key not in upload_keys:
                problems["files"].append(f"upload {key} done in the outbox but not completed on the server")

        results = [m for m in messages if m["type"] == "run.result"]
        summary = {
            "kills": sum(self.kills.values()),
            "per_phase": dict(self.kills),
            "devices": len(devices),
            "files": len(files),
            "uploads_completed": len(completed),
            "uploads_open": sum(1 for u in uploads if u.get("status") == "in_progress"),
            "uploads_aborted": sum(1 for u in uploads if u.get("status") == "aborted"),
            "messages": len(messages),
            "duplicates": sum(d.get("duplicates", 0) for d in
                              (self.server.call("GET", f"/admin/devices/{x['device_id']}") for x in devices)),
            "batches_sent": len(self.batches),
            "batches_finished": len({m["message"].get("batch_id") for m in results}),
            "outbox": dict(states),
        }
        return problems, summary


def repro_moved_before_upload(args):
    """The smallest case of a fault the campaign found: a file renamed while its upload is still
    waiting is reported as moved, and its content never reaches the server. No kill needed: the
    agent is stopped with Ctrl-C while the server refuses uploads. Returns 0 when the content
    arrived."""
    d = tempfile.mkdtemp(prefix="tobrinel-repro-")
    docs = os.path.join(d, "Dokumente")
    os.makedirs(docs)
    scope = docs if not args.wine else subprocess.run(
        ["winepath", "-w", docs], capture_output=True, text=True, check=True).stdout.strip()
    server = Devserver(args.devserver, d, {"capabilities": ["sync"], "heartbeat_interval_seconds": 2,
                                           "sync": {"scopes": [{"id": "docs", "path": scope}]}})
    server.start()
    agent = Agent(args.agent, d, server.url, args.wine)
    agent.env["TOBRINEL_UPDATE_FEED"] = server.url + "/desktop/stable/latest.json"
    try:
        server.call("PUT", "/admin/faults",
                    {"errors": [{"operation": "CreateUpload", "status": 503, "count": 0}]})
        data = os.urandom(5000)
        with open(os.path.join(docs, "a.txt"), "wb") as f:
            f.write(data)
        agent.start([scope])
        wait_for("the upload to be queued", lambda: "Warteschlange: 1 ausstehend" in agent.output())
        agent.stop()
        os.rename(os.path.join(docs, "a.txt"), os.path.join(docs, "b.txt"))
        server.call("DELETE", "/admin/faults")
        since = len(agent.output())
        agent.start([scope])
        wait_for("the agent to be idle", lambda: says_idle(agent.output()[since:]))
        dev = server.only_device()
        h = hashlib.sha256(data).hexdigest()
        stored = any(u.get("sha256") == h and u.get("status") == "completed" for u in server.uploads(dev))
        moved = [m["message"] for m in server.messages(dev, "sync.moved")]
        print(f"b.txt on the server: {stored}; sync.moved sent: {moved}")
        return 0 if stored else 1
    except Failed:
        print(agent.output()[-2000:])
        raise
    finally:
        agent.kill()
        server.stop()
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--devserver", required=True)
    ap.add_argument("--wine", action="store_true")
    ap.add_argument("--kills", type=int, default=10)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--keep", action="store_true", help="keep the folder also when all is well")
    # A file renamed while its upload is still queued is uploaded under its new name (--repro
    # shows the smallest case).
    ap.add_argument("--no-renames", dest="renames", action="store_false",
                    help="remove files between starts but rename none")
    ap.add_argument("--repro", action="store_true",
                    help="only the reproduction of a file renamed before its upload")
    args = ap.parse_args()
    if args.repro:
        return repro_moved_before_upload(args)
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 32)
    label = "windows" if args.wine else "linux"
    print(f"kill campaign ({label}): {args.kills} kills, seed {args.seed}", flush=True)

    c = Campaign(args)
    ok = False
    problems = {k: [] for k in CHECKS}
    try:
        c.start()
        rng = c.rng
        # The first kills fall into pairing, the rest into the other phases in shuffled rounds.
        pairing = max(1, args.kills // 10)
        order = []
        while len(order) < args.kills - pairing:
            block = PHASES[:]
            rng.shuffle(block)
            order += block
        schedule = ["pairing"] * pairing + order[:args.kills - pairing]
        started = time.monotonic()
        for n, phase in enumerate(schedule, 1):
            if phase in ("messages", "config") and c.dev is None:
                phase = "pairing"
            c.round(n, phase)
        c.settle()
        problems, summary = c.check()
        print(f"kill campaign ({label}) seed {args.seed}: {json.dumps(summary)}"
              f" in {time.monotonic() - started:.0f} s", flush=True)
    except Exception as e:  # noqa: BLE001 - the campaign itself broke: every check fails
        import traceback
        traceback.print_exc()
        for k in CHECKS:
            problems[k].append(f"campaign did not finish: {e}")
    passed = failed = 0
    for k in CHECKS:
        if problems[k]:
            failed += 1
            print(f"--- e2e kills {k} FAILED (seed {args.seed}):")
            for p in problems[k][:30]:
                print(f"    {p}")
            if len(problems[k]) > 30:
                print(f"    ... and {len(problems[k]) - 30} more")
        else:
            passed += 1
            print(f"e2e kills {k}: ok")
    ok = failed == 0
    if not ok:
        print("agent output (tail):\n" + (c.agent.output()[-3000:] if c.agent else ""))
        print("agent log (tail):\n" + (c.agent.log_text()[-3000:] if c.agent else ""))
        print(f"kept: {c.dir}")
    c.close(ok)
    print(f"e2e kills: {passed} passed, {failed} failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
