#!/usr/bin/env python3
"""The self-update end to end under Wine: the real Windows agent, the real installer check and the
real devserver with its release feed.

A throwaway PKI signs the stand-in setup program (tests/platform/test_setup.exe, which writes the
arguments it was started with to "<itself>.ran"); every case runs the agent in a prefix copy of its
own whose trust store holds the test root.

    update_e2e.py --agent build/windows-release/src/app/tobrinel-desktop.exe \
        --devserver build/linux-debug/tools/devserver/tobrinel-devserver \
        --windows-build build/windows-release

The last line is "e2e update: N passed, N failed"; the exit status is 0 only when every case
passed.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e import DEADLINE, Agent, Devserver, Failed, run_cases, wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PKI = os.path.join(HERE, "..", "platform", "test_pki.sh")
ARGS = ["/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/TOBRINELUPDATE"]


def make_pki(work, setup_exe):
    """The signed installers: ours.exe (the expected organisation) and other.exe."""
    d = os.path.join(work, "pki")
    script = (f'set -e; source "{PKI}"; pki_make "{d}"; '
              f'pki_sign "{d}" ours "{setup_exe}" "{work}/ours.exe"; '
              f'pki_sign "{d}" other "{setup_exe}" "{work}/other.exe"')
    subprocess.run(["bash", "-c", script], check=True)
    return os.path.join(d, "root.der")


class Case:
    def __init__(self, args, pki_dir, name):
        self.args = args
        self.pki = pki_dir
        self.dir = tempfile.mkdtemp(prefix=f"tobrinel-update-{name}-")
        self.server = Devserver(args.devserver, self.dir, {})
        self.server.start()
        self.agent = Agent(args.agent, self.dir, self.server.url, True)
        self.agent.env["TOBRINEL_UPDATE_FEED"] = self.server.url + "/desktop/stable/latest.json"
        # The test root is trusted in this case's prefix only.
        trust = os.path.join(args.windows_build, "tests", "platform", "installer_windows_test.exe")
        subprocess.run(["wine", trust, "--trust-root", self.agent.winpath(os.path.join(pki_dir, "root.der"))],
                       env=self.agent.env, check=True, capture_output=True)

    def updates(self):
        return os.path.join(self.agent.data_dir(), "updates")

    def update_files(self):
        d = self.updates()
        return sorted(os.listdir(d)) if os.path.isdir(d) else []

    def publish(self, exe, version="0.2.0"):
        with open(exe, "rb") as f:
            return self.server.call("PUT", f"/admin/releases/stable/{version}", f.read())

    def feed(self, doc):
        self.server.call("PUT", "/admin/feed/stable", doc)

    def logged(self, text):
        return text in self.agent.log_text()

    def close(self, ok):
        try:
            if self.agent:
                self.agent.kill()
        finally:
            self.server.stop()
            if ok and not self.args.keep:
                shutil.rmtree(self.dir, ignore_errors=True)


def refused(c, expect, feed_change):
    """The agent starts, the check fails with `expect`, and nothing is left in the update folder."""
    feed = c.publish(os.path.join(c.pki, "..", "ours.exe"))
    feed_change(feed)
    c.feed(feed)
    c.agent.start()
    wait_for("the failed update check", lambda: c.logged("update check failed"))
    log = c.agent.log_text()
    if expect not in log:
        raise Failed(f"log lacks {expect!r}:\n{log[-2000:]}")
    if c.agent.proc.poll() is not None:
        raise Failed("the agent ended")
    c.agent.stop()
    if c.update_files():
        raise Failed(f"left behind: {c.update_files()}")


def case_update_pending_then_started(c):
    c.publish(os.path.join(c.pki, "..", "ours.exe"))
    c.agent.start()
    wait_for("the pending update", lambda: c.logged("update ready for the next start"))
    c.agent.stop()
    files = c.update_files()
    if files != ["TobrinelSetup-0.2.0.exe", "pending.json"]:
        raise Failed(f"update folder: {files}")
    pending = json.load(open(os.path.join(c.updates(), "pending.json")))
    if pending.get("version") != "0.2.0" or pending.get("file") != "TobrinelSetup-0.2.0.exe":
        raise Failed(f"pending.json: {pending}")
    # The next start hands the installer over and ends at once.
    c.agent.start()
    code = c.agent.proc.wait(timeout=DEADLINE)
    if code != 0:
        raise Failed(f"exit status {code}")
    ran = os.path.join(c.updates(), "TobrinelSetup-0.2.0.exe.ran")
    wait_for("the installer's run", lambda: os.path.exists(ran) and open(ran).read().split())
    if open(ran).read().split() != ARGS:
        raise Failed(f"installer arguments: {open(ran).read()!r}")
    if not c.logged("update started"):
        raise Failed("no 'update started' in the log")
    # The stand-in installed nothing: this is still the old version. It must run, not start the
    # installer again (and again, at every start).
    os.remove(ran)
    c.agent.start()
    wait_for("the update check of the old version", lambda: c.logged("update ready for the next start")
             and c.agent.log_text().count("update ready for the next start") >= 2)
    if c.agent.proc.poll() is not None:
        raise Failed("the agent ended: the installer was started again")
    c.agent.stop()
    if c.agent.log_text().count('"update started"') != 1 or os.path.exists(ran):
        raise Failed("the installer was started again")


def case_bad_hash(c):
    refused(c, "feed says " + "0" * 64, lambda f: f.update(sha256="0" * 64))


def case_one_byte_over(c):
    refused(c, "feed says", lambda f: f.update(size=f["size"] - 1))


def case_version_latest(c):
    refused(c, 'feed: version \\"latest\\" is not semver', lambda f: f.update(version="latest"))


def case_installer_of_another_version(c):
    refused(c, 'installer: version \\"0.2.0\\", feed says \\"0.3.0\\"',
            lambda f: f.update(version="0.3.0"))


def case_other_organisation(c):
    def other(f):
        with open(os.path.join(c.pki, "..", "other.exe"), "rb") as src:
            data = src.read()
        up = c.server.call("PUT", "/admin/downloads/other.exe", data)
        f.update(url=up["url"], sha256=up["sha256"], size=up["size"])
    refused(c, 'signature: signed by \\"Other Org\\"', other)


def case_pending_with_slash(c):
    os.makedirs(c.updates())
    shutil.copy(os.path.join(c.pki, "..", "ours.exe"), os.path.join(c.updates(), "TobrinelSetup-0.2.0.exe"))
    with open(os.path.join(c.updates(), "pending.json"), "w") as f:
        json.dump({"version": "0.2.0", "file": "sub/TobrinelSetup-0.2.0.exe", "sha256": "0" * 64}, f)
    c.agent.start()
    wait_for("the refused record", lambda: c.logged("pending update unreadable; removed"))
    wait_for("the feed check", lambda: c.logged("update check failed"))  # no release published
    if c.agent.proc.poll() is not None:
        raise Failed("the agent ended")
    c.agent.stop()
    if c.update_files():
        raise Failed(f"left behind: {c.update_files()}")


CASES = [
    ("update_pending_then_started", case_update_pending_then_started),
    ("bad_hash", case_bad_hash),
    ("one_byte_over", case_one_byte_over),
    ("version_latest", case_version_latest),
    ("other_organisation", case_other_organisation),
    ("installer_of_another_version", case_installer_of_another_version),
    ("pending_with_slash", case_pending_with_slash),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--devserver", required=True)
    ap.add_argument("--windows-build", required=True)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("-k", dest="only")
    args = ap.parse_args()
    args.agent = os.path.abspath(args.agent)
    args.windows_build = os.path.abspath(args.windows_build)
    work = tempfile.mkdtemp(prefix="tobrinel-update-pki-")
    make_pki(work, os.path.join(args.windows_build, "tests", "platform", "test_setup.exe"))
    pki_dir = os.path.join(work, "pki")
    status = run_cases("update", CASES, args.only, lambda name: Case(args, pki_dir, name))
    shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
