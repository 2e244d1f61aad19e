// What the console shows and sends, as pure functions of what the admin API answered: the
// configuration form and back, the ready run examples, runs and recordings put together from the
// messages, and the synced files. Tested without a browser.

export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };
export type Obj = { [k: string]: Json };

export interface DeviceSummary {
  device_id: string;
  name: string;
  state: string;
  platform: string;
  agent_version: string;
  connection: string;
  connected: boolean;
  last_seen: string | null;
  last_heartbeat: Obj | null;
  messages: number;
  uploads: { in_progress: number; completed: number; aborted: number };
}

export interface PairingInfo {
  pairing_id: string;
  code: string;
  status: string;
}

export interface Delivered {
  seq: number;
  type: string;
  received_at: string;
  message: Obj;
}

export interface Outgoing {
  seq: number;
  queued_at: string;
  delivered: boolean;
  delivered_at?: string;
  via?: string;
  message?: Obj;
  text?: string;
}

export interface UploadInfo {
  upload_id: string;
  idempotency_key: string;
  status: string;
  size: number;
  sha256: string | null;
  request: Obj;
  created_at: string;
  completed_at: string | null;
}

// ---- devices ----

const connectionWords: Record<string, string> = {
  websocket: "WebSocket",
  polling: "Polling",
  offline: "Offline",
};
export function connectionText(d: DeviceSummary): string {
  return connectionWords[d.connection] ?? d.connection;
}

// "idle · 10:15:30" for the last heartbeat, "–" before the first one.
export function heartbeatText(d: DeviceSummary): string {
  const hb = d.last_heartbeat;
  if (!hb) return "–";
  const status = typeof hb.status === "string" ? hb.status : "?";
  const ts = typeof hb.ts === "string" ? clock(hb.ts) : "";
  return ts ? `${status} · ${ts}` : status;
}

// The local time of day of an RFC 3339 time; the text itself when it is not one.
export function clock(ts: string): string {
  const t = new Date(ts);
  if (Number.isNaN(t.getTime())) return ts;
  return t.toLocaleTimeString("en-GB", { hour12: false });
}

// ---- the configuration form ----

export interface RuleRow {
  process: string;
  title_pattern: string;
  class: string;
}
export interface ScopeRow {
  id: string;
  path: string;
  include: string;
  exclude: string;
  max_file_size: string;
}
export interface ConfigForm {
  device_name: string;
  capabilities: { sync: boolean; execute: boolean; record: boolean };
  execute_consent: boolean;
  execute_allowlist: string;
  app_rules: RuleRow[];
  record_consent: boolean;
  record_allowlist: string;
  scopes: ScopeRow[];
  scan_interval_seconds: string;
  heartbeat_interval_seconds: string;
  onboarding_step: string; // "" = none
  onboarding_number: string;
  onboarding_total: string;
  onboarding_url: string;
}

export const onboardingSteps = ["pair", "test", "consent", "deploy", "finish", "record"];

const obj = (v: Json | undefined): Obj => (v && typeof v === "object" && !Array.isArray(v) ? v : {});
const list = (v: Json | undefined): Json[] => (Array.isArray(v) ? v : []);
const str = (v: Json | undefined): string => (typeof v === "string" ? v : "");
const num = (v: Json | undefined): string => (typeof v === "number" ? String(v) : "");
const lines = (v: Json | undefined): string => list(v).filter((x) => typeof x === "string").join("\n");
const splitLines = (s: string): string[] =>
  s.split(/[\n,]/).map((x) => x.trim()).filter((x) => x !== "");

export function formFromConfig(config: Obj): ConfigForm {
  const caps = list(config.capabilities);
  const ex = obj(config.execute);
  const rec = obj(config.record);
  const sync = obj(config.sync);
  const ob = obj(config.onboarding);
  return {
    device_name: str(config.device_name),
    capabilities: { sync: caps.includes("sync"), execute: caps.includes("execute"), record: caps.includes("record") },
    execute_consent: Object.keys(obj(ex.consent)).length > 0,
    execute_allowlist: lines(ex.app_allowlist),
    app_rules: list(ex.app_rules).map((r) => {
      const o = obj(r);
      return { process: str(o.process), title_pattern: str(o.title_pattern), class: str(o.class) };
    }),
    record_consent: Object.keys(obj(rec.consent)).length > 0,
    record_allowlist: lines(rec.app_allowlist),
    scopes: list(sync.scopes).map((s) => {
      const o = obj(s);
      return {
        id: str(o.id),
        path: str(o.path),
        include: lines(o.include),
        exclude: lines(o.exclude),
        max_file_size: num(o.max_file_size),
      };
    }),
    scan_interval_seconds: num(sync.scan_interval_seconds),
    heartbeat_interval_seconds: num(config.heartbeat_interval_seconds),
    onboarding_step: str(ob.step),
    onboarding_number: num(ob.number),
    onboarding_total: num(ob.total),
    onboarding_url: str(ob.url),
  };
}

export class FormError extends Error {}

function whole(s: string, what: string, min: number): number | undefined {
  const t = s.trim();
  if (t === "") return undefined;
  if (!/^\d+$/.test(t) || Number(t) < min) throw new FormError(`${what} must be a whole number of at least ${min}`);
  return Number(t);
}

// The configuration to PUT. A consent that was already given keeps its time (so saving an
// unchanged form changes nothing on the device); a new one is stamped by the server ("now").
export function configFromForm(form: ConfigForm, before: Obj): Obj {
  const out: Obj = {};
  out.capabilities = (["sync", "execute", "record"] as const).filter((c) => form.capabilities[c]);
  if (form.device_name.trim()) out.device_name = form.device_name.trim();
  const consent = (checked: boolean, old: Json | undefined): Obj | undefined => {
    if (!checked) return undefined;
    const o = obj(old);
    return Object.keys(o).length > 0 ? o : { granted_at: "now" };
  };
  const ex: Obj = {};
  const exAllow = splitLines(form.execute_allowlist);
  if (exAllow.length) ex.app_allowlist = exAllow;
  const rules = form.app_rules.filter((r) => r.process.trim() || r.title_pattern.trim() || r.class.trim());
  if (rules.length) {
    ex.app_rules = rules.map((r) => {
      if (!r.process.trim()) throw new FormError("every app rule needs a process");
      const o: Obj = {};
      if (r.class.trim()) o.class = r.class.trim();
      o.process = r.process.trim();
      if (r.title_pattern.trim()) o.title_pattern = r.title_pattern.trim();
      return o;
    });
  }
  const exConsent = consent(form.execute_consent, obj(obj(before.execute).consent));
  if (exConsent) ex.consent = exConsent;
  if (Object.keys(ex).length) out.execute = ex;
  const hb = whole(form.heartbeat_interval_seconds, "The heartbeat interval", 1);
  if (hb !== undefined) out.heartbeat_interval_seconds = hb;
  if (form.onboarding_step) {
    out.onboarding = {
      number: whole(form.onboarding_number, "The onboarding number", 0) ?? 1,
      step: form.onboarding_step,
      total: whole(form.onboarding_total, "The onboarding total", 0) ?? onboardingSteps.length,
      url: form.onboarding_url.trim(),
    };
  }
  const rec: Obj = {};
  const recAllow = splitLines(form.record_allowlist);
  if (recAllow.length) rec.app_allowlist = recAllow;
  const recConsent = consent(form.record_consent, obj(obj(before.record).consent));
  if (recConsent) rec.consent = recConsent;
  if (Object.keys(rec).length) out.record = rec;
  const scopes = form.scopes.filter((s) => s.id.trim() || s.path.trim());
  const scan = whole(form.scan_interval_seconds, "The scan interval", 1);
  if (scopes.length || scan !== undefined) {
    const ids = new Set<string>();
    const sync: Obj = {};
    if (scan !== undefined) sync.scan_interval_seconds = scan;
    sync.scopes = scopes.map((s) => {
      const id = s.id.trim();
      if (!id || !s.path.trim()) throw new FormError("every sync scope needs an id and a path");
      if (ids.has(id)) throw new FormError(`the scope id "${id}" is used twice`);
      ids.add(id);
      const o: Obj = {};
      const ex = splitLines(s.exclude);
      if (ex.length) o.exclude = ex;
      o.id = id;
      const inc = splitLines(s.include);
      if (inc.length) o.include = inc;
      const max = whole(s.max_file_size, `The size limit of "${id}"`, 0);
      if (max !== undefined) o.max_file_size = max;
      o.path = s.path.trim();
      return o;
    });
    out.sync = sync;
  }
  return out;
}

// ---- runs ----

export interface Example {
  name: string;
  title: string;
  actions: Obj[];
}

export const examples: Example[] = [
  {
    name: "Type into Notepad",
    title: "Notepad",
    actions: [
      { id: "a1", kind: "activate", process: "notepad.exe", launch: true },
      { id: "a2", kind: "type", text: "Grüße aus Tobrinel\n" },
      { id: "a3", kind: "screenshot" },
    ],
  },
  {
    name: "Click at a point",
    title: "Click",
    actions: [{ id: "a1", kind: "click", x: 640, y: 400 }],
  },
  { name: "Take a screenshot", title: "Screenshot", actions: [{ id: "a1", kind: "screenshot" }] },
  {
    name: "Slow batch with waits",
    title: "Slow batch",
    actions: [
      { id: "w1", kind: "wait", seconds: 3 },
      { id: "w2", kind: "wait", seconds: 3 },
      { id: "w3", kind: "wait", seconds: 3 },
      { id: "w4", kind: "wait", seconds: 3 },
      { id: "w5", kind: "wait", seconds: 3 },
    ],
  },
];

// A fresh run of an example as the JSON the operator may still edit before sending.
export function exampleBatch(e: Example, id: string): string {
  return JSON.stringify(
    { type: "run.batch", run_id: `run-${id}`, batch_id: `b-${id}`, title: e.title, actions: e.actions },
    null,
    2,
  );
}

// The edited text as a message to send: a JSON object with a string "type".
export function parseMessage(text: string): Obj {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch (e) {
    throw new FormError(`not JSON: ${(e as Error).message}`);
  }
  if (!v || typeof v !== "object" || Array.isArray(v)) throw new FormError("the message must be a JSON object");
  if (typeof (v as Obj).type !== "string") throw new FormError('the message needs a string "type"');
  return v as Obj;
}

export interface RunView {
  run_id: string;
  title: string;
  batches: { batch_id: string; actions: number; delivered: boolean }[];
  steps: Obj[];
  results: Obj[];
  states: Obj[];
  errors: Obj[];
  // "sent", "running", "paused", "waiting", "done", "failed", "stopped"
  status: string;
  first: number; // order of appearance, newest runs first in the list
}

// Runs as the operator follows them: the batches sent, and each step, result, state change and
// refusal the device reported, in arrival order.
export function runsOf(outgoing: Outgoing[], messages: Delivered[]): RunView[] {
  const runs = new Map<string, RunView>();
  const batchRun = new Map<string, string>();
  const get = (id: string, seq: number): RunView => {
    let r = runs.get(id);
    if (!r) {
      r = { run_id: id, title: "", batches: [], steps: [], results: [], states: [], errors: [], status: "sent", first: seq };
      runs.set(id, r);
    }
    return r;
  };
  const waiting = new Map<string, boolean>();
  for (const o of outgoing) {
    const m = o.message;
    if (!m || typeof m.run_id !== "string") continue;
    const r = get(m.run_id, o.seq);
    if (m.type === "run.batch") {
      if (typeof m.title === "string" && m.title) r.title = m.title;
      const bid = str(m.batch_id);
      batchRun.set(bid, r.run_id);
      r.batches.push({ batch_id: bid, actions: list(m.actions).length, delivered: o.delivered });
    } else if (m.type === "run.waiting") {
      waiting.set(r.run_id, m.waiting === true);
    }
  }
  for (const d of messages) {
    const m = d.message;
    if (d.type === "error") {
      const rid = batchRun.get(str(m.ref));
      if (rid) runs.get(rid)!.errors.push(m);
      continue;
    }
    if (typeof m.run_id !== "string") continue;
    if (d.type === "run.step") get(m.run_id, d.seq).steps.push(m);
    else if (d.type === "run.result") get(m.run_id, d.seq).results.push(m);
    else if (d.type === "run.state") get(m.run_id, d.seq).states.push(m);
  }
  for (const r of runs.values()) {
    const last = r.states[r.states.length - 1];
    if (last && last.state === "stopped") r.status = "stopped";
    else if (last && last.state === "paused") r.status = "paused";
    else if (r.errors.length) r.status = "refused";
    else if (r.batches.length && r.results.length >= r.batches.length) {
      const failed = r.results.some((res) => list(res.results).some((x) => obj(x).ok !== true));
      r.status = failed ? "failed" : "done";
    } else if (waiting.get(r.run_id)) r.status = "waiting";
    else if (r.steps.length || r.batches.some((b) => b.delivered)) r.status = "running";
  }
  return [...runs.values()].sort((a, b) => b.first - a.first);
}

// The upload of an image that a message refers to by its upload key, once it has arrived.
export function imageUpload(ref: Json | undefined, uploads: UploadInfo[]): UploadInfo | undefined {
  const key = str(obj(ref).upload_key);
  if (!key) return undefined;
  return uploads.find((u) => u.idempotency_key === key && u.status === "completed");
}

// ---- recordings ----

export interface RecordingView {
  recording_id: string;
  title: string;
  states: Obj[];
  events: Obj[];
  state: string; // the latest state reported, "requested" before the first
}

export function recordingsOf(outgoing: Outgoing[], messages: Delivered[]): RecordingView[] {
  const recs = new Map<string, RecordingView>();
  const order: string[] = [];
  const get = (id: string): RecordingView => {
    let r = recs.get(id);
    if (!r) {
      r = { recording_id: id, title: "", states: [], events: [], state: "requested" };
      recs.set(id, r);
      order.push(id);
    }
    return r;
  };
  for (const o of outgoing) {
    const m = o.message;
    if (m?.type === "recording.start" && typeof m.recording_id === "string") {
      get(m.recording_id).title = str(m.title);
    }
  }
  const seen = new Map<string, Set<number>>();
  for (const d of messages) {
    const m = d.message;
    if (d.type === "error") {
      if (str(m.code) === "capability_unavailable" && recs.has(str(m.ref))) get(str(m.ref)).state = "refused";
      continue;
    }
    if (typeof m.recording_id !== "string") continue;
    if (d.type === "recording.state") {
      const r = get(m.recording_id);
      r.states.push(m);
      r.state = str(m.state);
    } else if (d.type === "recording.events") {
      const r = get(m.recording_id);
      const s = seen.get(r.recording_id) ?? new Set<number>();
      seen.set(r.recording_id, s);
      for (const e of list(m.events)) {
        const ev = obj(e);
        const seq = typeof ev.seq === "number" ? ev.seq : 0;
        if (s.has(seq)) continue;
        s.add(seq);
        r.events.push(ev);
      }
    }
  }
  for (const r of recs.values()) {
    r.events.sort((a, b) => (a.seq as number) - (b.seq as number));
  }
  return order.map((id) => recs.get(id)!).reverse();
}

// The text of a recorded event: typed text as typed, withheld text only as its length.
export function eventText(e: Obj): string {
  if (e.redacted === true) {
    const n = typeof e.length === "number" ? e.length : 0;
    return `(${n} characters withheld)`;
  }
  if (typeof e.text === "string") return e.text;
  if (typeof e.combo === "string") return e.combo;
  if (typeof e.direction === "string") return `${e.direction} ${typeof e.amount === "number" ? e.amount : ""}`.trim();
  return "";
}

// ---- files ----

export interface FileRow {
  path: string;
  size: number;
  sha256: string;
  status: string;
  time: string;
  upload_id: string;
}

// The synced files as they arrived: newest first, with the digest the server computed.
export function syncedFiles(uploads: UploadInfo[]): FileRow[] {
  return uploads
    .filter((u) => u.request.purpose === "sync")
    .map((u) => {
      const sync = obj(u.request.sync);
      const rel = str(sync.rel_path) || str(u.request.filename);
      const scope = str(sync.scope_id);
      return {
        path: scope ? `${scope}/${rel}` : rel,
        size: u.size,
        sha256: u.sha256 ?? str(u.request.sha256),
        status: u.status,
        time: u.completed_at ?? u.created_at,
        upload_id: u.upload_id,
      };
    })
    .sort((a, b) => (a.time < b.time ? 1 : a.time > b.time ? -1 : 0));
}

export interface SyncReport {
  type: string;
  text: string;
  ts: string;
}

// Moves, deletions and skipped files as the agent reported them, newest first.
export function syncReports(messages: Delivered[]): SyncReport[] {
  const out: SyncReport[] = [];
  for (const d of messages) {
    const m = d.message;
    const scope = str(m.scope_id);
    const at = (p: string) => (scope ? `${scope}/${p}` : p);
    if (d.type === "sync.moved") out.push({ type: "moved", text: `${at(str(m.from))} → ${at(str(m.to))}`, ts: str(m.ts) });
    else if (d.type === "sync.deleted") out.push({ type: "deleted", text: at(str(m.rel_path)), ts: str(m.ts) });
    else if (d.type === "sync.skipped") {
      const size = typeof m.size === "number" ? ` (${formatSize(m.size)})` : "";
      out.push({ type: "skipped", text: `${at(str(m.rel_path))}: ${str(m.reason)}${size}`, ts: str(m.ts) });
    }
  }
  return out.reverse();
}

export function formatSize(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  if (n < 1024 * 1024 * 1024) return `${(n / 1024 / 1024).toFixed(1)} MiB`;
  return `${(n / 1024 / 1024 / 1024).toFixed(2)} GiB`;
}
