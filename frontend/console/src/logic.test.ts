import { describe, expect, it } from "vitest";
import {
  configFromForm,
  eventText,
  formFromConfig,
  recordingsOf,
  runsOf,
  syncedFiles,
  syncReports,
  type Delivered,
  type Obj,
  type Outgoing,
  type UploadInfo,
} from "./logic";

const full: Obj = {
  capabilities: ["sync", "execute", "record"],
  device_name: "pc-1",
  execute: {
    app_allowlist: ["notepad.exe", "excel.exe"],
    app_rules: [{ class: "Notepad", process: "notepad.exe", title_pattern: ".*Editor" }, { process: "calc.exe" }],
    consent: { granted_at: "2026-03-01T10:15:30Z", granted_by: "anna" },
  },
  heartbeat_interval_seconds: 15,
  onboarding: { number: 2, step: "consent", total: 6, url: "https://app.example/onboarding" },
  record: { app_allowlist: ["notepad.exe"], consent: { granted_at: "2026-03-01T10:16:00Z" } },
  sync: {
    scan_interval_seconds: 300,
    scopes: [
      { exclude: ["*.tmp"], id: "docs", include: ["*.txt", "*.pdf"], max_file_size: 1048576, path: "C:\\Users\\anna\\Docs" },
      { id: "b", path: "/tmp/b" },
    ],
  },
};

describe("the configuration form", () => {
  it("gives back exactly the configuration it was filled from", () => {
    // Saving an unchanged form must not change the entity tag on the server.
    expect(configFromForm(formFromConfig(full), full)).toEqual(full);
    const bare: Obj = { capabilities: [], device_name: "x" };
    expect(configFromForm(formFromConfig(bare), bare)).toEqual(bare);
  });

  it("stamps a new consent on the server, keeps an old one and drops a withdrawn one", () => {
    const form = formFromConfig(full);
    form.execute_consent = false;
    const before: Obj = { ...full, record: {} };
    const out = configFromForm({ ...form, record_consent: true }, before);
    expect((out.execute as Obj).consent).toBeUndefined();
    expect((out.record as Obj).consent).toEqual({ granted_at: "now" });
  });

  it.each([
    ["a duplicate scope id", (f: ReturnType<typeof formFromConfig>) => (f.scopes[1].id = "docs"), 'the scope id "docs" is used twice'],
    ["a scope without path", (f: ReturnType<typeof formFromConfig>) => (f.scopes[1].path = " "), "every sync scope needs an id and a path"],
    ["a rule without process", (f: ReturnType<typeof formFromConfig>) => (f.app_rules[1] = { process: "", class: "X", title_pattern: "" }), "every app rule needs a process"],
    ["a heartbeat of zero", (f: ReturnType<typeof formFromConfig>) => (f.heartbeat_interval_seconds = "0"), "The heartbeat interval must be a whole number of at least 1"],
    ["a size that is no number", (f: ReturnType<typeof formFromConfig>) => (f.scopes[0].max_file_size = "1e6"), 'The size limit of "docs" must be a whole number of at least 0'],
  ])("refuses %s", (_, change, message) => {
    const f = formFromConfig(full);
    change(f);
    expect(() => configFromForm(f, full)).toThrow(message);
  });
});

const out = (seq: number, message: Obj, delivered = true): Outgoing => ({ seq, queued_at: "", delivered, message });
const got = (seq: number, message: Obj): Delivered => ({ seq, type: String(message.type), received_at: "", message });

describe("runs", () => {
  const batch = (run: string, batch: string, n = 2) =>
    ({ type: "run.batch", run_id: run, batch_id: batch, actions: Array.from({ length: n }, (_, i) => ({ id: `a${i}`, kind: "wait", seconds: 1 })) });
  it("follow the batches and what the device reported", () => {
    const runs = runsOf(
      [out(1, batch("r1", "b1")), out(2, batch("r2", "b2"), false), out(3, batch("r3", "b3")), out(4, batch("r4", "b4")),
        out(5, batch("r5", "b5")), out(6, batch("r6", "b6")), out(7, { type: "run.waiting", run_id: "r6", waiting: true, reason: "checkpoint" })],
      [
        got(10, { type: "run.step", run_id: "r1", batch_id: "b1", action_id: "a0", ok: true }),
        got(11, { type: "run.step", run_id: "r3", batch_id: "b3", action_id: "a0", ok: true }),
        got(12, { type: "run.result", run_id: "r3", batch_id: "b3", results: [{ id: "a0", ok: true }, { id: "a1", ok: true }] }),
        got(13, { type: "run.result", run_id: "r4", batch_id: "b4", results: [{ id: "a0", ok: false, error: "target_not_found: x" }] }),
        got(14, { type: "run.state", run_id: "r1", state: "stopped", by: "server", ts: "2026-03-01T10:15:30Z" }),
        got(15, { type: "error", code: "capability_unavailable", message: "execute is not available", ref: "b5" }),
      ],
    );
    const status = Object.fromEntries(runs.map((r) => [r.run_id, r.status]));
    expect(status).toEqual({ r1: "stopped", r2: "sent", r3: "done", r4: "failed", r5: "refused", r6: "waiting" });
    expect(runs[0].run_id).toBe("r6");
    expect(runs.find((r) => r.run_id === "r1")!.steps).toHaveLength(1);
  });
});

describe("recordings", () => {
  it("put the events of every delivery in order once, and show withheld text only as its length", () => {
    const ev = (seq: number, extra: Obj = {}) => ({ seq, kind: "type", ts: "2026-03-01T10:15:30.123Z", ...extra });
    const recs = recordingsOf(
      [out(1, { type: "recording.start", recording_id: "rec1", title: "Demo" }), out(2, { type: "recording.start", recording_id: "rec2" })],
      [
        got(3, { type: "recording.state", recording_id: "rec1", state: "started", by: "server" }),
        got(4, { type: "recording.events", recording_id: "rec1", events: [ev(2, { text: "Hallo" }), ev(1, { redacted: true, length: 8 })] }),
        got(5, { type: "recording.events", recording_id: "rec1", events: [ev(2, { text: "Hallo" }), ev(3, { kind: "key", combo: "ctrl+s" })] }),
        got(6, { type: "error", code: "capability_unavailable", message: "record is not available on this device", ref: "rec2" }),
      ],
    );
    expect(recs.map((r) => [r.recording_id, r.state])).toEqual([["rec2", "refused"], ["rec1", "started"]]);
    const rec1 = recs[1];
    expect(rec1.title).toBe("Demo");
    expect(rec1.events.map((e) => e.seq)).toEqual([1, 2, 3]);
    expect(rec1.events.map(eventText)).toEqual(["(8 characters withheld)", "Hallo", "ctrl+s"]);
  });
});

describe("files", () => {
  it("list synced uploads newest first with the digest the server computed, and the agent's reports", () => {
    const up = (id: string, rel: string, time: string, sha: string | null, purpose = "sync"): UploadInfo => ({
      upload_id: id, idempotency_key: id, status: sha ? "completed" : "in_progress", size: 10,
      sha256: sha, request: { purpose, filename: rel, sha256: "announced", sync: { scope_id: "docs", rel_path: rel } },
      created_at: time, completed_at: sha ? time : null,
    });
    const files = syncedFiles([up("u1", "a.txt", "2026-03-01T10:00:00Z", "aa"), up("u2", "b/c.txt", "2026-03-01T11:00:00Z", null),
      up("u3", "shot.png", "2026-03-01T12:00:00Z", "cc", "run")]);
    expect(files.map((f) => [f.path, f.sha256])).toEqual([["docs/b/c.txt", "announced"], ["docs/a.txt", "aa"]]);
    const reports = syncReports([
      got(1, { type: "sync.moved", scope_id: "docs", from: "a.txt", to: "b.txt", ts: "t1" }),
      got(2, { type: "sync.skipped", scope_id: "docs", rel_path: "big.iso", reason: "too_large", size: 5 * 1024 * 1024 * 1024, ts: "t2" }),
      got(3, { type: "sync.deleted", scope_id: "docs", rel_path: "b.txt", ts: "t3" }),
    ]);
    expect(reports.map((r) => `${r.type} ${r.text}`)).toEqual([
      "deleted docs/b.txt", "skipped docs/big.iso: too_large (5.00 GiB)", "moved docs/a.txt → docs/b.txt"]);
  });
});
