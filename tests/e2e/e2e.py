#!/usr/bin/env python3
"""End-to-end tests: the real agent executable against the real devserver process.

Each case starts a fresh devserver (its own state file and free port) and the agent on a fresh
data directory, then waits on the devserver's admin API for what the agent must have done. No
step sleeps a fixed time: every wait polls a condition until a generous deadline.

    e2e.py --agent build/linux-debug/src/app/tobrinel-desktop \
           --devserver build/linux-debug/tools/devserver/tobrinel-devserver
    e2e.py --wine --agent build/windows-release/src/app/tobrinel-desktop.exe --devserver ...

The last line is "e2e: N passed, N failed"; the exit status is 0 only when every case passed.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request
import zlib

DEADLINE = 120.0  # seconds for any one condition; generous for a loaded machine under Wine


class Failed(Exception):
    pass


def wait_for(what, cond, deadline=DEADLINE):
    """Polls cond() until it returns a true value; returns that value."""
    end = time.monotonic() + deadline
    last_err = None
    while time.monotonic() < end:
        try:
            v = cond()
            if v:
                return v
        except (OSError, ValueError, KeyError, urllib.error.URLError) as e:
            last_err = e
        time.sleep(0.2)
    raise Failed(f"timed out waiting for {what}" + (f" (last error: {last_err})" if last_err else ""))


class Devserver:
    def __init__(self, binary, workdir, claim_config):
        self.binary = binary
        self.state = os.path.join(workdir, "devserver.json")
        self.log = open(os.path.join(workdir, "devserver.log"), "ab")
        self.claim_config = claim_config
        self.proc = None
        self.url = None
        self.port = 0

    def start(self):
        listen = f"127.0.0.1:{self.port}"
        args = [self.binary, "--listen", listen, "--auto-claim", "--state", self.state,
                "--poll-interval", "1", "--claim-config", json.dumps(self.claim_config)]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log)
        line = self.proc.stdout.readline().decode()
        m = re.search(r"listening on (\S+)", line)
        if not m:
            raise Failed(f"devserver did not start: {line!r}")
        self.url = m.group(1).rstrip("/")
        self.port = int(self.url.rsplit(":", 1)[1])

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def call(self, method, path, body=None):
        data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        req = urllib.request.Request(self.url + path, data=data, method=method)
        with urllib.request.urlopen(req, timeout=30) as r:
            raw = r.read()
            return json.loads(raw) if raw[:1] in (b"{", b"[") else raw

    def devices(self):
        return self.call("GET", "/admin/devices").get("devices", [])

    def only_device(self):
        devs = self.devices()
        return devs[0]["device_id"] if len(devs) == 1 else None

    def messages(self, dev, type_=None):
        q = f"?type={type_}" if type_ else ""
        return self.call("GET", f"/admin/devices/{dev}/messages{q}").get("messages", [])

    def uploads(self, dev):
        return self.call("GET", f"/admin/devices/{dev}/uploads").get("uploads", [])

    def hellos(self, dev):
        return self.call("GET", f"/admin/devices/{dev}/hellos").get("hellos", [])

    def heartbeats(self, dev):
        return self.call("GET", f"/admin/devices/{dev}/heartbeats")


class Agent:
    def __init__(self, binary, workdir, server_url, wine):
        self.binary = binary
        self.workdir = workdir
        self.server_url = server_url
        self.wine = wine
        self.data_home = os.path.join(workdir, "appdata")
        os.makedirs(self.data_home, exist_ok=True)
        self.out = open(os.path.join(workdir, "agent.out"), "ab")
        self.proc = None
        self.env = dict(os.environ)
        if wine:
            # A prefix of its own: the credential store lives in the prefix's registry, and every
            # case must start unpaired. Programs and libraries are shared through hard links; the
            # registry files are copied, since Wine rewrites them.
            base = os.environ["WINEPREFIX"]
            prefix = os.path.join(workdir, "wineprefix")
            subprocess.run(["cp", "-al", base, prefix], check=True)
            for name in os.listdir(prefix):
                if name.endswith(".reg"):
                    p = os.path.join(prefix, name)
                    data = open(p, "rb").read()
                    os.unlink(p)
                    open(p, "wb").write(data)
            self.env["WINEPREFIX"] = prefix
        else:
            self.env["LOCALAPPDATA"] = self.data_home
        self.env["TOBRINEL_SERVER_URL"] = server_url
        self.env["TOBRINEL_SIMULATE_EXECUTION"] = "1"

    def winpath(self, p):
        return subprocess.run(["winepath", "-w", p], capture_output=True, text=True,
                              env=self.env, check=True).stdout.strip()

    def data_dir(self):
        if self.wine:
            # Wine sets LOCALAPPDATA from the prefix's user profile whatever the Unix
            # environment says, so the agent's data lives inside the case's own prefix (also
            # before the agent has made it: a test may put files there first).
            users = os.path.join(self.env["WINEPREFIX"], "drive_c", "users")
            profiles = [u for u in sorted(os.listdir(users)) if u != "Public"]
            return os.path.join(users, profiles[0], "AppData", "Local", "Tobrinel", "Desktop")
        return os.path.join(self.data_home, "Tobrinel", "Desktop")

    def start(self, sync_folders=()):
        # The Windows agent is a tray application; the console agent (--headless) prints what the
        # cases read and ends on Ctrl-C.
        args = (["wine", self.binary, "--headless"] if self.wine else [self.binary])
        # The service may sync only folders chosen on the PC; the choice is remembered, so
        # giving it again at a restart changes nothing.
        for f in sync_folders:
            args += ["--sync-folder", f]
        self.proc = subprocess.Popen(args, env=self.env, stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.wine:
            # Whatever the prefix still runs (the agent's own process included) ends with it.
            subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True)
        self.proc = None

    def stop(self):
        """Ctrl-C; the agent must end by itself within its shutdown limit."""
        if not self.proc:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.kill()
                raise Failed("agent did not stop within 30 s of Ctrl-C")
        code = self.proc.returncode
        self.proc = None
        if self.wine:
            subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True)
        return code

    def output(self):
        self.out.flush()
        return open(os.path.join(self.workdir, "agent.out"), "rb").read().decode("utf-8", "replace")

    def log_text(self):
        p = os.path.join(self.data_dir(), "logs", "desktop.log")
        return open(p, encoding="utf-8", errors="replace").read() if os.path.exists(p) else ""


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def close_run(run, ok):
    """Ends a run's agent and devserver; its folder goes unless something failed or --keep."""
    try:
        if run.agent:
            run.agent.kill()
        if run.server:
            run.server.stop()
    finally:
        if ok and not run.args.keep:
            shutil.rmtree(run.dir, ignore_errors=True)


class Case:
    def __init__(self, args, name):
        self.args = args
        self.name = name
        self.dir = tempfile.mkdtemp(prefix=f"tobrinel-e2e-{name}-")
        self.sync_dir = os.path.join(self.dir, "Dokumente")
        os.makedirs(self.sync_dir)
        self.agent = None
        self.server = None

    def scope_path(self):
        if not self.args.wine:
            return self.sync_dir
        return subprocess.run(["winepath", "-w", self.sync_dir], capture_output=True, text=True,
                              check=True).stdout.strip()

    def start(self, more_scopes=None, execute=None, simulate=True, record=None):
        """Starts the service with the chosen folder as its scope (and the scopes that
        more_scopes(case) adds), and the agent with that folder chosen. `execute` replaces the
        execution grant (consent only); simulate=False lets the agent act for real; `record`
        grants recording with that configuration."""
        self.agent = Agent(self.args.agent, self.dir, "", self.args.wine)
        if not simulate:
            del self.agent.env["TOBRINEL_SIMULATE_EXECUTION"]
        scopes = [{"id": "docs", "path": self.scope_path()}]
        if more_scopes:
            scopes += more_scopes(self)
        cfg = {"capabilities": ["sync", "execute"] + (["record"] if record else []),
               "execute": execute or {"consent": {"granted_at": "now"}},
               "heartbeat_interval_seconds": 2,
               "sync": {"scopes": scopes}}
        if record:
            cfg["record"] = record
        self.server = Devserver(self.args.devserver, self.dir, cfg)
        self.server.start()
        self.agent.env["TOBRINEL_SERVER_URL"] = self.server.url
        self.agent.start([self.scope_path()])

    def native(self, path):
        """A path of this machine as the agent writes it."""
        return self.agent.winpath(path) if self.args.wine else path

    def close(self, ok):
        close_run(self, ok)

    def paired_device(self):
        return wait_for("the device to pair", self.server.only_device)

    def online(self, dev):
        return wait_for("a hello on the WebSocket",
                        lambda: any(h.get("via") == "ws" for h in self.server.hellos(dev)))


def case_pairs_and_goes_online(c):
    (open(os.path.join(c.sync_dir, "a.txt"), "w")).write("x")
    c.start()
    dev = c.paired_device()
    c.online(dev)
    hello = c.server.hellos(dev)[-1]["message"]
    want = "windows" if c.args.wine else "linux"
    if hello.get("platform") != want:
        raise Failed(f"hello platform {hello.get('platform')!r}, want {want!r}")
    if "sync" not in hello.get("capabilities", []):
        raise Failed(f"hello capabilities {hello.get('capabilities')}")
    wait_for("two heartbeats", lambda: c.server.heartbeats(dev).get("count", 0) >= 2)
    out = wait_for("the agent to report online", lambda: "Status: verbunden" in c.agent.output()
                   and c.agent.output())
    if "Kopplungscode:" not in out:
        raise Failed("the pairing code was not shown")
    code = c.agent.stop()
    if code != 0:
        raise Failed(f"agent exited with {code} after Ctrl-C")


def case_sync_folder_uploaded(c):
    files = {"bericht.txt": b"Quartalsbericht\n" * 1000,
             "leer.txt": b"",
             os.path.join("unter", "bild.bin"): os.urandom(9 * 1024 * 1024),  # two parts
             "Thumbs.db": b"never"}
    for rel, data in files.items():
        p = os.path.join(c.sync_dir, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        open(p, "wb").write(data)
    c.start()
    dev = c.paired_device()
    want = {hashlib.sha256(d).hexdigest() for rel, d in files.items() if rel != "Thumbs.db"}

    def done():
        got = {u.get("sha256") for u in c.server.uploads(dev) if u.get("completed_at")}
        return got if want <= got else None

    got = wait_for("every file in storage", done)
    if len(got) != len(want):
        raise Failed(f"unexpected uploads: {got - want}")
    # A file added later goes up through the watcher.
    later = os.urandom(1000)
    open(os.path.join(c.sync_dir, "neu.txt"), "wb").write(later)
    h = hashlib.sha256(later).hexdigest()
    wait_for("the new file in storage",
             lambda: any(u.get("sha256") == h and u.get("completed_at") for u in c.server.uploads(dev)))


def case_run_batch(c):
    c.start()
    dev = c.paired_device()
    c.online(dev)
    batch = {"type": "run.batch", "run_id": "run-e2e", "batch_id": "b1",
             "actions": [{"id": "a1", "kind": "wait", "seconds": 0.1},
                         {"id": "a2", "kind": "click", "x": 10, "y": 20}]}
    c.server.call("POST", f"/admin/devices/{dev}/messages", batch)
    steps = wait_for("two run.step messages", lambda: len(c.server.messages(dev, "run.step")) >= 2
                     and c.server.messages(dev, "run.step"))
    result = wait_for("the run.result", lambda: c.server.messages(dev, "run.result"))
    if result[0]["message"].get("batch_id") != "b1":
        raise Failed(f"run.result {result[0]}")
    if any(s.get("duplicates", 0) for s in steps):
        pass  # repeats are allowed; the server drops them by key


def case_revoked_device_pairs_again(c):
    c.start()
    dev = c.paired_device()
    c.online(dev)
    c.server.call("POST", f"/admin/devices/{dev}/revoke")
    wait_for("a second device", lambda: len(c.server.devices()) == 2)
    new = [d["device_id"] for d in c.server.devices() if d["device_id"] != dev][0]
    c.online(new)
    log = c.agent.log_text()
    if "device credentials rejected; pairing again" not in log:
        raise Failed("no log line about the rejected credentials")


def case_server_down_keeps_items(c):
    c.start()
    dev = c.paired_device()
    c.online(dev)
    c.server.stop()
    wait_for("the agent to notice", lambda: "offline" in c.agent.output() or
             "Abfragemodus" in c.agent.output())
    # Files written while the server is away are queued and delivered later.
    blobs = [os.urandom(2000 + i) for i in range(5)]
    for i, b in enumerate(blobs):
        open(os.path.join(c.sync_dir, f"offline-{i}.bin"), "wb").write(b)
    # The server stays away until the agent has queued them all.
    wait_for("five queued uploads", lambda: queued(c.agent.output()) >= 5)
    c.server.start()
    want = {hashlib.sha256(b).hexdigest() for b in blobs}
    wait_for("the queued files after the server came back",
             lambda: want <= {u.get("sha256") for u in c.server.uploads(dev) if u.get("completed_at")})


def queued(output):
    counts = re.findall(r"Warteschlange: (\d+) ausstehend", output)
    return int(counts[-1]) if counts else 0


def case_killed_during_upload_resumes(c):
    big = os.urandom(40 * 1024 * 1024)  # five parts of 8 MiB
    c.start()
    dev = c.paired_device()
    c.online(dev)
    # Slow storage, so the kill lands in the middle of the upload.
    c.server.call("PUT", "/admin/faults", {"delays": [{"operation": "StoragePut", "seconds": 1}]})
    open(os.path.join(c.sync_dir, "gross.bin"), "wb").write(big)
    h = hashlib.sha256(big).hexdigest()

    def some_parts():
        for u in c.server.uploads(dev):
            if u.get("size") == len(big) and len(u.get("parts", [])) >= 2:
                return True
        return False

    wait_for("two parts in storage", some_parts)
    c.agent.kill()
    c.server.call("DELETE", "/admin/faults")
    c.agent.start()
    wait_for("the whole file in storage",
             lambda: any(u.get("sha256") == h and u.get("completed_at") for u in c.server.uploads(dev)))
    done = [u for u in c.server.uploads(dev) if u.get("size") == len(big) and u.get("completed_at")]
    if len(done) != 1:
        raise Failed(f"{len(done)} completed uploads of the file, want 1")


def case_only_chosen_folders_are_synced(c):
    """The service asks for the agent's own data, a relative path and a folder nobody chose:
    only the chosen folder goes up, and the terminal says why the others do not."""
    other = os.path.join(c.dir, "Anders")
    os.makedirs(other)
    open(os.path.join(other, "geheim.txt"), "w").write("geheim")
    open(os.path.join(c.sync_dir, "a.txt"), "w").write("a")

    def hostile(c):
        return [{"id": "keys", "path": c.native(c.agent.data_dir())},
                {"id": "rel", "path": "Dokumente"},
                {"id": "other", "path": c.native(other)}]

    c.start(hostile)
    dev = c.paired_device()
    want = hashlib.sha256(b"a").hexdigest()
    wait_for("a.txt in storage", lambda: any(u.get("sha256") == want and u.get("completed_at")
                                              for u in c.server.uploads(dev)))
    wait_for("three refused scopes on the terminal",
             lambda: c.agent.output().count("wird nicht synchronisiert") >= 3)
    out = c.agent.output()
    for text in ("Datenordner von Tobrinel", "kein vollständiger Pfad",
                 "auf diesem PC nicht ausgewählt"):
        if text not in out:
            raise Failed(f"no refusal saying {text!r}")
    # The refusals come before the first scan: nothing of the refused scopes was ever queued.
    for u in c.server.uploads(dev):
        req = u.get("request") or {}
        if (req.get("sync") or {}).get("scope_id") != "docs":
            raise Failed(f"upload outside the chosen folder: {req}")
    if c.agent.log_text().count("sync: scope refused") != 3:
        raise Failed("the log does not name each refused scope once")


def case_setup_shown_by_the_agent(c):
    """The user's program and folder choice set on the server reaches the agent's state: the
    headless agent reads it after its first configuration and prints it."""
    c.start()
    dev = c.paired_device()
    c.online(dev)
    code = c.agent.stop()
    if code != 0:
        raise Failed(f"agent exited with {code} after Ctrl-C")
    folder = c.scope_path()
    c.server.call("PUT", f"/admin/devices/{dev}/setup",
                  {"folders": [folder], "programs": [{"exe": "notepad.exe", "name": "Editor"}]})
    c.agent.start()
    want = f"Auswahl: Programme: Editor – Ordner: {folder}"
    wait_for("the setup in the agent's output", lambda: want in c.agent.output())
    setup = c.server.call("GET", f"/admin/devices/{dev}/setup")
    if [p.get("exe") for p in setup.get("programs", [])] != ["notepad.exe"]:
        raise Failed(f"the agent changed the setup: {setup}")


def send_batch(c, dev, batch_id, actions):
    """Sends a batch of run "run-e2e" and returns its run.result and its run.step messages."""
    c.server.call("POST", f"/admin/devices/{dev}/messages",
                  {"type": "run.batch", "run_id": "run-e2e", "batch_id": batch_id,
                   "actions": actions})

    def of_batch(kind):
        return [m["message"] for m in c.server.messages(dev, kind)
                if m["message"].get("batch_id") == batch_id]

    steps = wait_for(f"the steps of {batch_id}",
                     lambda: len(of_batch("run.step")) >= len(actions) and of_batch("run.step"))
    result = wait_for(f"the result of {batch_id}", lambda: of_batch("run.result"))[0]
    return result, sorted(steps, key=lambda s: s["action_id"])


def png_size(data):
    """The size of a PNG after checking that its pixel data inflates to the right length."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise Failed("the screenshot is no PNG")
    pos, idat, w, h = 8, b"", 0, 0
    while pos < len(data):
        n = int.from_bytes(data[pos:pos + 4], "big")
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, colour = (int.from_bytes(body[0:4], "big"), int.from_bytes(body[4:8], "big"),
                                   body[8], body[9])
            channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    if len(zlib.decompress(idat)) != h * (1 + w * channels * depth // 8):
        raise Failed("the screenshot's pixels do not decode")
    return w, h


def case_notepad_driven_by_a_run(c):
    """Windows only: the real helper actuator types into Notepad; refusals type nothing."""
    c.start(execute={"consent": {"granted_at": "now"}, "app_allowlist": ["notepad.exe"]},
            simulate=False)
    dev = c.paired_device()
    c.online(dev)
    tool = os.path.join(os.path.dirname(os.path.abspath(c.args.agent)), "..", "..", "tests",
                        "actuator", "test_notepad_text.exe")

    def notepad_text():
        r = subprocess.run(["wine", tool], env=c.agent.env, capture_output=True, timeout=60)
        return r.stdout.decode("utf-8") if r.returncode == 0 else None

    # A screenshot first: the activation's target is then in the screenshot's pixels.
    result, steps = send_batch(c, dev, "b1", [
        {"id": "a1", "kind": "screenshot"},
        {"id": "a2", "kind": "activate", "process": "notepad.exe", "launch": True}])
    if not all(r.get("ok") for r in result["results"]):
        raise Failed(f"batch b1: {result['results']}")
    x0, y0, x1, y1 = steps[1]["target"]["rect"]
    text = "Grüße aus Tobrinel"
    result, steps = send_batch(c, dev, "b2", [
        {"id": "a1", "kind": "click", "x": (x0 + x1) // 2, "y": (y0 + 2 * y1) // 3},
        {"id": "a2", "kind": "type", "text": text},
        {"id": "a3", "kind": "key", "combo": "ctrl+end"},
        {"id": "a4", "kind": "screenshot"}])
    if not all(r.get("ok") for r in result["results"]):
        raise Failed(f"batch b2: {result['results']}")
    if steps[1].get("text_length") != len(text) or steps[1]["target"]["process"] != "notepad.exe":
        raise Failed(f"the type step: {steps[1]}")
    wait_for("the text in Notepad", lambda: notepad_text() == text)
    shot = result.get("screenshot") or {}
    if shot.get("upload_key") != "run:run-e2e:b2:screenshot":
        raise Failed(f"run.result screenshot {shot}")

    def screenshot_upload():
        for u in c.server.uploads(dev):
            if u.get("completed_at") and shot["upload_key"] in json.dumps(u):
                return u
        return None

    up = wait_for("the screenshot in storage", screenshot_upload)
    w, h = png_size(c.server.call("GET", f"/admin/uploads/{up['upload_id']}/content"))
    if max(w, h) > 1280 or (w, h) != (shot["width"], shot["height"]):
        raise Failed(f"screenshot {w}x{h}, reference {shot}")

    # A program off the allow-list: refused, and the typing after it never happens.
    result, _ = send_batch(c, dev, "b3", [
        {"id": "a1", "kind": "activate", "process": "winemine.exe", "launch": True},
        {"id": "a2", "kind": "type", "text": "nein"}])
    r = result["results"]
    if not r[0].get("error", "").startswith("target_not_allowed: ") or not r[1].get("skipped"):
        raise Failed(f"batch b3: {r}")
    # Without consent every action fails before anything is looked at.
    c.server.call("PATCH", f"/admin/devices/{dev}/config", {"execute": {"consent": None}})
    probe = [0]

    def refused():
        probe[0] += 1
        res, _ = send_batch(c, dev, f"p{probe[0]}",
                            [{"id": "a1", "kind": "activate", "process": "notepad.exe"}])
        return res["results"][0].get("error", "").startswith("no_execution_consent: ")

    wait_for("the consent to be withdrawn", refused)
    result, _ = send_batch(c, dev, "b4", [{"id": "a1", "kind": "type", "text": "nein"},
                                          {"id": "a2", "kind": "key", "combo": "ctrl+a"}])
    r = result["results"]
    if r[0].get("error") != ("no_execution_consent: the person at this PC has not agreed that "
                             "the AI may operate it") or not r[1].get("skipped"):
        raise Failed(f"batch b4: {r}")
    if notepad_text() != text:
        raise Failed(f"Notepad holds {notepad_text()!r}")


def jpeg_size(data):
    """(width, height) from a JPEG's frame header; None when the bytes are not a JPEG."""
    if data[:2] != b"\xff\xd8":
        return None
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            return None
        marker = data[i + 1]
        length = int.from_bytes(data[i + 2:i + 4], "big")
        if marker in (0xC0, 0xC1, 0xC2):
            return int.from_bytes(data[i + 7:i + 9], "big"), int.from_bytes(data[i + 5:i + 7], "big")
        i += 2 + length
    return None


def case_recording_in_notepad(c):
    """Windows only: real X input into Notepad and a password form is recorded, the password's
    characters stay out of every message and file, and a program off the allow-list is a gap.
    Wine has no UI Automation object: the password field is known through the classic focus."""
    password = "Geheim!Tob23"
    c.start(record={"consent": {"granted_at": "now"},
                    "app_allowlist": ["notepad.exe", "test_window.exe"]})
    dev = c.paired_device()
    c.online(dev)
    env = c.agent.env
    form = os.path.join(os.path.dirname(os.path.abspath(c.args.agent)), "..", "..", "tests",
                        "platform", "test_window.exe")
    started = []

    def launch(*args):
        started.append(subprocess.Popen(["wine", *args], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True))

    def xdo(*args):
        r = subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=60)
        return r.stdout.strip() if r.returncode == 0 else None

    def x_window(name):
        return wait_for(f"the window {name!r}", lambda: (xdo("search", "--name", name) or "").split("\n")[0] or None)

    launch("notepad.exe")
    notepad = x_window("Notepad")
    launch(form, "--rect", "700,100,400,250", "--controls", "--title", "Anmeldung")
    x_window("Anmeldung")
    c.server.call("POST", f"/admin/devices/{dev}/messages",
                  {"type": "recording.start", "recording_id": "rec-e2e"})

    def states():
        return [m["message"].get("state") for m in c.server.messages(dev, "recording.state")]

    wait_for("the recording to start", lambda: "started" in states())

    def events():
        out = []
        for m in c.server.messages(dev, "recording.events"):
            out += m["message"].get("events", [])
        return sorted(out, key=lambda e: e.get("seq", 0))

    def has(pred):
        return any(pred(e) for e in events())

    def proc(e):
        return (e.get("window") or {}).get("process")

    # Wine hands X input to each program's own thread, so input to two programs may overtake
    # each other: each step waits for its events before the next program gets input.
    try:
        # Into Notepad, typing and selecting all.
        xdo("mousemove", "--window", notepad, "120", "120", "click", "1")
        xdo("type", "--delay", "30", "Hallo Welt")
        xdo("key", "ctrl+a")
        wait_for("the typing in Notepad", lambda: has(
            lambda e: e["kind"] == "type" and e.get("text") == "Hallo Welt" and proc(e) == "notepad.exe"))
        wait_for("Ctrl+A in Notepad", lambda: has(
            lambda e: e["kind"] == "key" and e.get("combo") == "ctrl+a" and proc(e) == "notepad.exe"))
        # Into the form's password field (10,90 to 210,116 of the window).
        xdo("mousemove", "760", "200", "click", "1")
        xdo("type", "--delay", "30", password)
        xdo("key", "Tab")
        wait_for("the switch to the form", lambda: has(
            lambda e: e["kind"] == "window" and proc(e) == "test_window.exe"))
        wait_for("the password typing without text", lambda: has(
            lambda e: e["kind"] == "type" and e.get("redacted") and "text" not in e
            and e.get("length") == len(password)))
        # A program off the allow-list: the form's program under another name, on top at a
        # place of its own.
        other = os.path.join(c.dir, "other_program.exe")
        shutil.copy(form, other)
        launch(other, "--rect", "300,450,300,200", "--topmost", "--title", "Fremd")
        x_window("Fremd")
        xdo("mousemove", "450", "550", "click", "1")
        wait_for("the gap for the program off the allow-list", lambda: has(lambda e: e["kind"] == "gap"))
        c.server.call("POST", f"/admin/devices/{dev}/messages",
                      {"type": "recording.stop", "recording_id": "rec-e2e"})
        wait_for("the recording to stop", lambda: "stopped" in states())
        wait_for("clicks", lambda: sum(e["kind"] == "click" for e in events()) >= 2)
    except Failed as e:
        raise Failed(f"{e}; the events: {json.dumps(events(), ensure_ascii=False)}") from None
    everything = json.dumps(c.server.messages(dev))
    if password in everything or password[:6] in everything:
        raise Failed("the password reached the service")

    shots = [e["screenshot"] for e in events() if e.get("screenshot")]
    if not shots:
        raise Failed(f"no screenshots in {events()}")

    def shot_uploads():
        done = [u for u in c.server.uploads(dev) if u.get("completed_at") and "rec:rec-e2e:shot:" in json.dumps(u)]
        return done if len(done) >= 1 else None

    for up in wait_for("the screenshots in storage", shot_uploads):
        data = c.server.call("GET", f"/admin/uploads/{up['upload_id']}/content")
        size = jpeg_size(data)
        # libjpeg-turbo's own decoder reads the whole image.
        decoded = subprocess.run(["djpeg", "-pnm"], input=data, capture_output=True)
        if not size or max(size) > 1280 or decoded.returncode != 0 or \
                not decoded.stdout.startswith(b"P6\n%d %d\n" % size):
            raise Failed(f"screenshot {up['upload_id']} is {size}: {decoded.stderr[:200]!r}")
    for root, _, files in os.walk(c.agent.data_dir()):
        for f in files:
            data = open(os.path.join(root, f), "rb").read()
            if password.encode() in data or password.encode("utf-16-le") in data:
                raise Failed(f"the password is in {os.path.join(root, f)}")
    for p in started:
        if p.poll() is None:
            p.kill()


CASES = [
    ("pairs_and_goes_online", case_pairs_and_goes_online),
    ("sync_folder_uploaded", case_sync_folder_uploaded),
    ("only_chosen_folders_are_synced", case_only_chosen_folders_are_synced),
    ("run_batch", case_run_batch),
    ("revoked_device_pairs_again", case_revoked_device_pairs_again),
    ("server_down_keeps_items", case_server_down_keeps_items),
    ("killed_during_upload_resumes", case_killed_during_upload_resumes),
    ("setup_shown_by_the_agent", case_setup_shown_by_the_agent),
]


def run_cases(label, cases, only, make_case):
    """Runs each case (name, fn) whose name contains `only` on a fresh case from make_case(name);
    prints one line per case and the closing "e2e LABEL: N passed, N failed" line. Returns the
    exit status."""
    passed = failed = 0
    for name, fn in cases:
        if only and only not in name:
            continue
        c = None
        ok = False
        started = time.monotonic()
        try:
            c = make_case(name)
            fn(c)
            ok = True
        except Exception as e:  # noqa: BLE001 - every failure is reported with its folder
            print(f"--- e2e {label} {name} FAILED: {e}")
            if not isinstance(e, Failed):
                traceback.print_exc()
            if c and c.agent:
                print("agent output (tail):\n" + c.agent.output()[-3000:])
                print("agent log (tail):\n" + c.agent.log_text()[-3000:])
            if c:
                print(f"kept: {c.dir}")
        finally:
            if c:
                c.close(ok)
        if ok:
            passed += 1
            print(f"e2e {label} {name}: ok ({time.monotonic() - started:.1f} s)")
        else:
            failed += 1
        sys.stdout.flush()
    print(f"e2e {label}: {passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--devserver", required=True)
    ap.add_argument("--wine", action="store_true")
    ap.add_argument("--keep", action="store_true", help="keep the folders of passed cases")
    ap.add_argument("-k", dest="only", help="run only cases whose name contains this")
    args = ap.parse_args()
    label = "windows" if args.wine else "linux"
    # Notepad, the helper and the desktop are there only under Wine.
    cases = CASES + ([("notepad_driven_by_a_run", case_notepad_driven_by_a_run),
                      ("recording_in_notepad", case_recording_in_notepad)] if args.wine else [])
    return run_cases(label, cases, args.only, lambda name: Case(args, name))


if __name__ == "__main__":
    sys.exit(main())
