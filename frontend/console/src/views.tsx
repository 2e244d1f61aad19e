// The console's views. Each is a function of what the admin API last answered (refetched after
// every change the events socket announces) plus the little it keeps itself: form contents and
// the message being edited.
import { useEffect, useState } from "preact/hooks";
import type { ComponentChildren } from "preact";
import { api } from "./api";
import {
  clock,
  configFromForm,
  connectionText,
  eventText,
  exampleBatch,
  examples,
  formatSize,
  formFromConfig,
  heartbeatText,
  imageUpload,
  onboardingSteps,
  parseMessage,
  recordingsOf,
  runsOf,
  syncedFiles,
  syncReports,
  type ConfigForm,
  type Delivered,
  type DeviceSummary,
  type Obj,
  type Outgoing,
  type UploadInfo,
} from "./logic";

export interface PairingRow {
  pairing_id: string;
  code: string;
  status: string;
  expires_at: string;
  request: Obj;
}

export interface Data {
  devices: DeviceSummary[];
  pairings: PairingRow[];
  detail: Obj | null;
  messages: Delivered[];
  outgoing: Outgoing[];
  uploads: UploadInfo[];
}

export interface ViewProps {
  data: Data;
  device: DeviceSummary | undefined;
  refresh: () => void;
}

function newId(): string {
  const b = new Uint8Array(4);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}

// A button that runs an admin call and shows its error beside itself.
function Action(props: { label: string; run: () => Promise<unknown>; testid?: string; kind?: string; disabled?: boolean }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  return (
    <span class="action">
      <button
        class={props.kind ?? ""}
        data-testid={props.testid}
        disabled={busy || props.disabled}
        onClick={async () => {
          setBusy(true);
          setError("");
          try {
            await props.run();
          } catch (e) {
            setError((e as Error).message);
          } finally {
            setBusy(false);
          }
        }}
      >
        {props.label}
      </button>
      {error && <span class="error">{error}</span>}
    </span>
  );
}

function Section(props: { title: string; children: ComponentChildren; testid?: string }) {
  return (
    <section class="card" data-testid={props.testid}>
      <h2>{props.title}</h2>
      {props.children}
    </section>
  );
}

function NoDevice() {
  return <p class="muted">No device yet: start the agent and claim its code on the Devices page.</p>;
}

const send = (device: string, message: Obj) => api("POST", `/admin/devices/${device}/messages`, message);

// ---- devices ----

export function DevicesView({ data, refresh }: ViewProps) {
  const [code, setCode] = useState("");
  const [name, setName] = useState("");
  const [claimed, setClaimed] = useState("");
  const pending = data.pairings.filter((p) => p.status === "pending");
  return (
    <>
      <Section title="Claim a pairing" testid="claim">
        <p class="muted">Type the code the agent shows, as the phone app would.</p>
        <form
          class="row"
          onSubmit={(e) => {
            e.preventDefault();
          }}
        >
          <input
            data-testid="claim-code"
            placeholder="ABCD-EFGH"
            value={code}
            onInput={(e) => setCode((e.target as HTMLInputElement).value)}
          />
          <input
            placeholder="device name (optional)"
            value={name}
            onInput={(e) => setName((e.target as HTMLInputElement).value)}
          />
          <Action
            label="Claim"
            testid="claim-button"
            kind="primary"
            disabled={!code.trim()}
            run={async () => {
              const body: Obj = { code: code.trim() };
              if (name.trim()) body.device_name = name.trim();
              const r = await api<{ device_id: string; name: string }>("POST", "/admin/pairings/claim", body);
              setClaimed(`Claimed: ${r.name} (${r.device_id})`);
              setCode("");
              setName("");
              refresh();
            }}
          />
        </form>
        {claimed && <p data-testid="claim-result">{claimed}</p>}
        {pending.length > 0 && (
          <table>
            <thead>
              <tr><th>Waiting code</th><th>Host</th><th>Platform</th><th>Expires</th></tr>
            </thead>
            <tbody>
              {pending.map((p) => (
                <tr key={p.pairing_id} data-testid="pairing-row">
                  <td class="mono">{p.code}</td>
                  <td>{String(p.request.hostname ?? "")}</td>
                  <td>{String(p.request.platform ?? "")}</td>
                  <td>{clock(p.expires_at)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Section>
      <Section title="Devices" testid="devices">
        {data.devices.length === 0 ? (
          <p class="muted">No device is paired yet.</p>
        ) : (
          <table>
            <thead>
              <tr>
                <th>Name</th><th>Platform</th><th>Version</th><th>Connection</th><th>Last heartbeat</th><th>State</th><th></th>
              </tr>
            </thead>
            <tbody>
              {data.devices.map((d) => (
                <tr key={d.device_id} data-testid="device-row" data-device={d.device_id}>
                  <td>
                    <b>{d.name}</b>
                    <div class="muted mono small">{d.device_id}</div>
                  </td>
                  <td>{d.platform}</td>
                  <td>{d.agent_version}</td>
                  <td>
                    <span class={`dot ${d.connection}`} /> <span data-testid="connection">{connectionText(d)}</span>
                  </td>
                  <td data-testid="heartbeat">{heartbeatText(d)}</td>
                  <td>{d.state}</td>
                  <td>
                    {d.state === "active" && (
                      <Action label="Revoke" kind="danger" run={() => api("POST", `/admin/devices/${d.device_id}/revoke`).then(refresh)} />
                    )}
                    {d.state === "revoked" && (
                      <Action label="Restore" run={() => api("POST", `/admin/devices/${d.device_id}/restore`).then(refresh)} />
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Section>
    </>
  );
}

// ---- configuration ----

function Field(props: { label: string; children: ComponentChildren }) {
  return (
    <label class="field">
      <span>{props.label}</span>
      {props.children}
    </label>
  );
}

export function ConfigView({ data, device, refresh }: ViewProps) {
  const config = (data.detail?.config ?? {}) as Obj;
  const etag = String(data.detail?.etag ?? "");
  const [form, setForm] = useState<ConfigForm>(() => formFromConfig(config));
  const [dirty, setDirty] = useState(false);
  const [note, setNote] = useState("");
  const [error, setError] = useState("");
  // What the server holds shows until the person starts editing.
  useEffect(() => {
    if (!dirty) setForm(formFromConfig(config));
  }, [etag, device?.device_id]);
  if (!device || !data.detail) return <NoDevice />;
  const edit = (f: (c: ConfigForm) => ConfigForm) => {
    setForm(f(form));
    setDirty(true);
    setNote("");
  };
  const text = (get: (c: ConfigForm) => string, set: (c: ConfigForm, v: string) => ConfigForm, testid?: string, area = false) => {
    const onInput = (e: Event) => edit((c) => set(c, (e.target as HTMLInputElement).value));
    return area ? (
      <textarea data-testid={testid} rows={3} value={get(form)} onInput={onInput} />
    ) : (
      <input data-testid={testid} value={get(form)} onInput={onInput} />
    );
  };
  const check = (label: string, get: (c: ConfigForm) => boolean, set: (c: ConfigForm, v: boolean) => ConfigForm, testid?: string) => (
    <label class="check">
      <input
        type="checkbox"
        data-testid={testid}
        checked={get(form)}
        onChange={(e) => edit((c) => set(c, (e.target as HTMLInputElement).checked))}
      />
      {label}
    </label>
  );
  const save = async () => {
    setError("");
    try {
      const body = configFromForm(form, config);
      const r = await api<{ etag: string }>("PUT", `/admin/devices/${device.device_id}/config`, body);
      setDirty(false);
      setNote(r.etag === etag ? "Nothing changed." : `Saved; "config.changed" sent with ${r.etag}.`);
      refresh();
    } catch (e) {
      setError((e as Error).message);
    }
  };
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
      data-testid="config-form"
    >
      <Section title="Device">
        <Field label="Name">{text((c) => c.device_name, (c, v) => ({ ...c, device_name: v }), "device-name")}</Field>
        <div class="row">
          <span class="label">Capabilities</span>
          {(["sync", "execute", "record"] as const).map((cap) =>
            check(cap, (c) => c.capabilities[cap], (c, v) => ({ ...c, capabilities: { ...c.capabilities, [cap]: v } }), `cap-${cap}`),
          )}
        </div>
        <Field label="Heartbeat interval (s)">
          {text((c) => c.heartbeat_interval_seconds, (c, v) => ({ ...c, heartbeat_interval_seconds: v }), "heartbeat-interval")}
        </Field>
        <div class="row">
          <Field label="Onboarding step">
            <select
              data-testid="onboarding-step"
              value={form.onboarding_step}
              onChange={(e) => edit((c) => ({ ...c, onboarding_step: (e.target as HTMLSelectElement).value }))}
            >
              <option value="">none</option>
              {onboardingSteps.map((s) => (
                <option value={s}>{s}</option>
              ))}
            </select>
          </Field>
          <Field label="Number">{text((c) => c.onboarding_number, (c, v) => ({ ...c, onboarding_number: v }), "onboarding-number")}</Field>
          <Field label="of">{text((c) => c.onboarding_total, (c, v) => ({ ...c, onboarding_total: v }), "onboarding-total")}</Field>
          <Field label="URL">{text((c) => c.onboarding_url, (c, v) => ({ ...c, onboarding_url: v }))}</Field>
        </div>
      </Section>
      <Section title="Execution">
        {check("Consent to execution given", (c) => c.execute_consent, (c, v) => ({ ...c, execute_consent: v }), "execute-consent")}
        <Field label="App allow-list (one executable a line)">
          {text((c) => c.execute_allowlist, (c, v) => ({ ...c, execute_allowlist: v }), "execute-allowlist", true)}
        </Field>
        <div class="label">App rules</div>
        <table>
          <thead>
            <tr><th>Process</th><th>Title pattern</th><th>Class</th><th></th></tr>
          </thead>
          <tbody>
            {form.app_rules.map((r, i) => {
              const set = (k: "process" | "title_pattern" | "class") => (e: Event) =>
                edit((c) => ({
                  ...c,
                  app_rules: c.app_rules.map((x, j) => (j === i ? { ...x, [k]: (e.target as HTMLInputElement).value } : x)),
                }));
              return (
                <tr>
                  <td><input value={r.process} onInput={set("process")} /></td>
                  <td><input value={r.title_pattern} onInput={set("title_pattern")} /></td>
                  <td><input value={r.class} onInput={set("class")} /></td>
                  <td>
                    <button type="button" onClick={() => edit((c) => ({ ...c, app_rules: c.app_rules.filter((_, j) => j !== i) }))}>
                      Remove
                    </button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
        <button type="button" onClick={() => edit((c) => ({ ...c, app_rules: [...c.app_rules, { process: "", title_pattern: "", class: "" }] }))}>
          Add rule
        </button>
      </Section>
      <Section title="Recording">
        {check("Consent to recording given", (c) => c.record_consent, (c, v) => ({ ...c, record_consent: v }), "record-consent")}
        <Field label="App allow-list (one executable a line)">
          {text((c) => c.record_allowlist, (c, v) => ({ ...c, record_allowlist: v }), "record-allowlist", true)}
        </Field>
      </Section>
      <Section title="Sync">
        <Field label="Scan interval (s)">{text((c) => c.scan_interval_seconds, (c, v) => ({ ...c, scan_interval_seconds: v }))}</Field>
        <table>
          <thead>
            <tr><th>Id</th><th>Path</th><th>Include</th><th>Exclude</th><th>Max size</th><th></th></tr>
          </thead>
          <tbody>
            {form.scopes.map((s, i) => {
              const set = (k: "id" | "path" | "include" | "exclude" | "max_file_size") => (e: Event) =>
                edit((c) => ({
                  ...c,
                  scopes: c.scopes.map((x, j) => (j === i ? { ...x, [k]: (e.target as HTMLInputElement).value } : x)),
                }));
              return (
                <tr data-testid="scope-row">
                  <td><input value={s.id} onInput={set("id")} size={8} /></td>
                  <td><input value={s.path} onInput={set("path")} size={30} /></td>
                  <td><input value={s.include} onInput={set("include")} placeholder="*.txt, …" /></td>
                  <td><input value={s.exclude} onInput={set("exclude")} /></td>
                  <td><input value={s.max_file_size} onInput={set("max_file_size")} size={10} /></td>
                  <td>
                    <button type="button" onClick={() => edit((c) => ({ ...c, scopes: c.scopes.filter((_, j) => j !== i) }))}>
                      Remove
                    </button>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
        <button
          type="button"
          onClick={() => edit((c) => ({ ...c, scopes: [...c.scopes, { id: "", path: "", include: "", exclude: "", max_file_size: "" }] }))}
        >
          Add scope
        </button>
      </Section>
      <div class="row">
        <button class="primary" type="submit" data-testid="config-save">
          Save
        </button>
        {dirty && (
          <button
            type="button"
            onClick={() => {
              setForm(formFromConfig(config));
              setDirty(false);
            }}
          >
            Discard changes
          </button>
        )}
        <span class="muted mono small">ETag {etag}</span>
        {note && <span data-testid="config-note">{note}</span>}
        {error && <span class="error" data-testid="config-error">{error}</span>}
      </div>
    </form>
  );
}

// ---- setup ----

export function SetupView({ data, device }: ViewProps) {
  if (!device || !data.detail) return <NoDevice />;
  const setup = (data.detail.setup ?? {}) as Obj;
  const folders = (Array.isArray(setup.folders) ? setup.folders : []) as string[];
  const programs = (Array.isArray(setup.programs) ? setup.programs : []) as Obj[];
  return (
    <>
      <p class="muted">
        What the user chose on the device, as the device saved it
        {typeof setup.updated_at === "string" ? ` (${clock(setup.updated_at)})` : ""}.
      </p>
      <Section title="Programs" testid="setup-programs">
        {programs.length === 0 ? (
          <p class="muted">No program chosen.</p>
        ) : (
          <table>
            <thead>
              <tr><th>Name</th><th>Executable</th><th>Id</th><th>Window processes</th></tr>
            </thead>
            <tbody>
              {programs.map((p) => (
                <tr>
                  <td>{String(p.name ?? "")}</td>
                  <td class="mono">{String(p.exe ?? "")}</td>
                  <td class="mono small">{String(p.id ?? "")}</td>
                  <td class="mono small">{Array.isArray(p.window_processes) ? p.window_processes.join(", ") : ""}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Section>
      <Section title="Folders" testid="setup-folders">
        {folders.length === 0 ? (
          <p class="muted">No folder chosen.</p>
        ) : (
          <ul>
            {folders.map((f) => (
              <li class="mono">{f}</li>
            ))}
          </ul>
        )}
      </Section>
    </>
  );
}

// ---- runs ----

function Image(props: { image: Obj | undefined; uploads: UploadInfo[]; alt: string }) {
  if (!props.image) return null;
  const u = imageUpload(props.image, props.uploads);
  if (!u) return <p class="muted small">Screenshot on its way…</p>;
  return (
    <a href={`/admin/uploads/${u.upload_id}/content`} target="_blank" rel="noreferrer">
      <img class="shot" src={`/admin/uploads/${u.upload_id}/content`} alt={props.alt} data-testid="screenshot" />
    </a>
  );
}

export function RunsView({ data, device }: ViewProps) {
  const [text, setText] = useState(() => exampleBatch(examples[0], newId()));
  const [error, setError] = useState("");
  if (!device) return <NoDevice />;
  const runs = runsOf(data.outgoing, data.messages);
  const dev = device.device_id;
  return (
    <>
      <Section title="Send a run" testid="send-run">
        <div class="row">
          {examples.map((e) => (
            <button type="button" onClick={() => setText(exampleBatch(e, newId()))}>
              {e.name}
            </button>
          ))}
        </div>
        <textarea class="json" data-testid="run-json" rows={12} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
        <div class="row">
          <Action
            label="Send"
            kind="primary"
            testid="run-send"
            run={async () => {
              setError("");
              let m: Obj;
              try {
                m = parseMessage(text);
              } catch (e) {
                setError((e as Error).message);
                return;
              }
              await send(dev, m);
              // The next send is a new run unless the operator edits it.
              if (m.type === "run.batch") {
                const id = newId();
                setText(JSON.stringify({ ...m, run_id: `run-${id}`, batch_id: `b-${id}` }, null, 2));
              }
            }}
          />
          {error && <span class="error">{error}</span>}
        </div>
      </Section>
      {runs.length === 0 && <p class="muted">No run yet.</p>}
      {runs.map((r) => (
        <section class="card" data-testid="run" data-run={r.run_id}>
          <div class="row spread">
            <h2>
              {r.title || r.run_id} <span class={`pill ${r.status}`} data-testid="run-status">{r.status}</span>
            </h2>
            <div class="row">
              <Action label="Pause" run={() => send(dev, { type: "run.waiting", run_id: r.run_id, waiting: true, reason: "checkpoint" })} />
              <Action label="Resume" run={() => send(dev, { type: "run.waiting", run_id: r.run_id, waiting: false })} />
              <Action label="Cancel" kind="danger" testid="run-cancel" run={() => send(dev, { type: "run.cancel", run_id: r.run_id, reason: "cancelled in the console" })} />
            </div>
          </div>
          <div class="muted small mono">
            {r.run_id} · {r.batches.map((b) => `${b.batch_id} (${b.actions} actions${b.delivered ? "" : ", queued"})`).join(", ")}
          </div>
          {r.errors.map((e) => (
            <p class="error">{`${String(e.code)}: ${String(e.message)}`}</p>
          ))}
          {r.steps.length > 0 && (
            <table>
              <thead>
                <tr><th>Action</th><th>Kind</th><th>Outcome</th><th>Finished</th></tr>
              </thead>
              <tbody>
                {r.steps.map((s) => (
                  <tr data-testid="step">
                    <td class="mono">{String(s.action_id)}</td>
                    <td>{String(s.kind)}</td>
                    <td class={s.ok === true ? "ok" : "error"}>
                      {s.ok === true ? "ok" : s.skipped === true ? (s.error ? `skipped: ${String(s.error)}` : "skipped") : String(s.error ?? "failed")}
                    </td>
                    <td>{typeof s.finished_at === "string" ? clock(s.finished_at) : ""}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          {r.states.map((s) => (
            <p class="small" data-testid="run-state">
              {`${clock(String(s.ts))} ${String(s.state)} by ${String(s.by)}${s.reason ? ` (${String(s.reason)})` : ""}`}
            </p>
          ))}
          {r.results.map((res) => (
            <div class="result" data-testid="run-result">
              <div class="small">
                Result of {String(res.batch_id)}:{" "}
                {(Array.isArray(res.results) ? (res.results as Obj[]) : []).map((x) => `${String(x.id)} ${x.ok === true ? "ok" : x.skipped === true ? "skipped" : x.error ?? "failed"}`).join(", ")}
              </div>
              <Image image={res.screenshot as Obj | undefined} uploads={data.uploads} alt={`Screenshot after ${String(res.batch_id)}`} />
            </div>
          ))}
        </section>
      ))}
    </>
  );
}

// ---- recordings ----

export function RecordingsView({ data, device, refresh }: ViewProps) {
  const config = (data.detail?.config ?? {}) as Obj;
  const record = (config.record ?? {}) as Obj;
  const allowed = (Array.isArray(record.app_allowlist) ? record.app_allowlist : []).join("\n");
  const [title, setTitle] = useState("Demo");
  const [allow, setAllow] = useState<string | null>(null);
  const [limit, setLimit] = useState("300");
  if (!device) return <NoDevice />;
  const dev = device.device_id;
  const recs = recordingsOf(data.outgoing, data.messages);
  return (
    <>
      <Section title="Start a recording" testid="start-recording">
        <div class="row">
          <Field label="Title">
            <input value={title} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
          </Field>
          <Field label="Time limit (s)">
            <input value={limit} size={6} onInput={(e) => setLimit((e.target as HTMLInputElement).value)} />
          </Field>
        </div>
        <Field label="Allow-list (one executable a line; saved in the configuration)">
          <textarea rows={2} value={allow ?? allowed} onInput={(e) => setAllow((e.target as HTMLTextAreaElement).value)} />
        </Field>
        <Action
          label="Start"
          kind="primary"
          run={async () => {
            const list = (allow ?? allowed).split(/[\n,]/).map((s) => s.trim()).filter(Boolean);
            if (list.join("\n") !== allowed) {
              await api("PATCH", `/admin/devices/${dev}/config`, { record: { app_allowlist: list } });
            }
            const seconds = Number(limit.trim() || "0");
            const m: Obj = { type: "recording.start", recording_id: `rec-${newId()}` };
            if (title.trim()) m.title = title.trim();
            if (Number.isInteger(seconds) && seconds > 0) m.max_duration_seconds = seconds;
            await send(dev, m);
            setAllow(null);
            refresh();
          }}
        />
      </Section>
      {recs.length === 0 && <p class="muted">No recording yet.</p>}
      {recs.map((r) => (
        <section class="card" data-testid="recording">
          <div class="row spread">
            <h2>
              {r.title || r.recording_id} <span class={`pill ${r.state}`}>{r.state}</span>
            </h2>
            <Action label="Stop" kind="danger" run={() => send(dev, { type: "recording.stop", recording_id: r.recording_id })} />
          </div>
          <div class="muted small mono">{r.recording_id}</div>
          {r.states.map((s) => (
            <p class="small">{`${clock(String(s.ts))} ${String(s.state)} by ${String(s.by)}${s.reason ? ` (${String(s.reason)})` : ""}`}</p>
          ))}
          <ol class="timeline">
            {r.events.map((e) => {
              const w = (e.window ?? {}) as Obj;
              const el = (e.element ?? {}) as Obj;
              return (
                <li data-testid="event">
                  <div>
                    <span class="mono">#{String(e.seq)}</span> <b>{String(e.kind)}</b> <span class="muted">{typeof e.ts === "string" ? clock(e.ts) : ""}</span>
                    {typeof e.x === "number" && <span class="muted"> at {`${e.x},${String(e.y)}`}</span>}
                  </div>
                  {(w.process || w.title) && <div class="small">Window: {[w.process, w.title].filter(Boolean).join(" · ")}</div>}
                  {(el.name || el.control_type) && <div class="small">Element: {[el.control_type, el.name].filter(Boolean).join(" · ")}</div>}
                  {eventText(e) && <div class={`small ${e.redacted === true ? "muted" : "mono"}`}>{eventText(e)}</div>}
                  <Image image={e.screenshot as Obj | undefined} uploads={data.uploads} alt={`Screenshot of event ${String(e.seq)}`} />
                </li>
              );
            })}
          </ol>
        </section>
      ))}
    </>
  );
}

// ---- files ----

export function FilesView({ data, device }: ViewProps) {
  if (!device) return <NoDevice />;
  const files = syncedFiles(data.uploads);
  const reports = syncReports(data.messages);
  return (
    <>
      <Section title="Uploaded files" testid="files">
        {files.length === 0 ? (
          <p class="muted">No file has been uploaded yet.</p>
        ) : (
          <table>
            <thead>
              <tr><th>Path</th><th>Size</th><th>SHA-256</th><th>State</th><th>Time</th></tr>
            </thead>
            <tbody>
              {files.map((f) => (
                <tr data-testid="file-row">
                  <td class="mono">
                    {f.status === "completed" ? <a href={`/admin/uploads/${f.upload_id}/content`}>{f.path}</a> : f.path}
                  </td>
                  <td>{formatSize(f.size)}</td>
                  <td class="mono small" data-testid="file-sha">{f.sha256}</td>
                  <td>{f.status}</td>
                  <td>{clock(f.time)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Section>
      <Section title="Moves, deletions and skipped files" testid="sync-reports">
        {reports.length === 0 ? (
          <p class="muted">Nothing reported.</p>
        ) : (
          <table>
            <tbody>
              {reports.map((r) => (
                <tr data-testid="sync-report">
                  <td><span class={`pill ${r.type}`}>{r.type}</span></td>
                  <td class="mono">{r.text}</td>
                  <td>{clock(r.ts)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Section>
    </>
  );
}
