// The two views: the main window ("/") and the run overlay ("/#/overlay"). Each is a function of
// the latest state plus the little it keeps itself: which view is open, the active tab, the search
// text, the fetched program list and the unpair confirmation.
import { useEffect, useRef, useState } from "preact/hooks";
import type { JSX } from "preact";
import { getBridge } from "./bridge";
import {
  badge,
  choiceKey,
  consentCheck,
  consentRows,
  consentWord,
  deviceName,
  failedText,
  isTicked,
  matchesSearch,
  newCodeIn,
  nothingChosen,
  onboardingNext,
  onboardingTitle,
  pickerInOnboarding,
  pickerSummary,
  progressSegments,
  queueText,
  runActive,
  runLines,
  savingWatch,
  serverHost,
  splitPath,
  type ProgramChoice,
  type RunStatus,
  type State,
} from "./logic";

const ignore = () => {};
function call(method: string, ...args: unknown[]): Promise<unknown> {
  return getBridge().call(method, ...args);
}

// The state as the agent last reported it: GetState once, then every "state" event. A late
// answer to GetState after the view has gone, or after an event already brought a newer state,
// is dropped.
function useAgentState(): State | undefined {
  const [state, setState] = useState<State | undefined>(undefined);
  useEffect(() => {
    let live = true;
    let fromEvent = false;
    const off = getBridge().subscribe((s) => {
      if (!live) return;
      fromEvent = true;
      setState(s);
    });
    getBridge()
      .call("GetState")
      .then((s) => {
        if (live && !fromEvent && s) setState(s as State);
      })
      .catch(ignore);
    return () => {
      live = false;
      off();
    };
  }, []);
  return state;
}

function reducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}

// Calls `frame` on every animation frame while `running`; with reduced motion only once.
function useFrames(running: boolean, frame: (t: number) => void) {
  const cb = useRef(frame);
  cb.current = frame;
  useEffect(() => {
    if (!running || reducedMotion()) {
      cb.current(0);
      return;
    }
    let id = requestAnimationFrame(function tick(t) {
      cb.current(t);
      id = requestAnimationFrame(tick);
    });
    return () => cancelAnimationFrame(id);
  }, [running]);
}

// ---- small parts ----

function Badge({ engineState }: { engineState: string }) {
  const b = badge(engineState);
  return (
    <span class={`badge tone-${b.tone}`} data-testid="badge">
      <span class={`dot${b.pulse ? " pulse" : ""}`} />
      {b.label}
    </span>
  );
}

function Activity({ still }: { still: boolean }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useFrames(!still, (t) => {
    const c = canvas.current;
    const g = c?.getContext("2d");
    if (!c || !g) return;
    const size = 32 * (window.devicePixelRatio || 1);
    if (c.width !== size) c.width = c.height = size;
    g.clearRect(0, 0, size, size);
    const r = size / 2;
    g.lineWidth = size / 10;
    g.lineCap = "round";
    g.strokeStyle = "rgba(244,243,251,0.18)";
    g.beginPath();
    g.arc(r, r, r - g.lineWidth, 0, Math.PI * 2);
    g.stroke();
    const a = (t / 700) % (Math.PI * 2);
    g.strokeStyle = "#8b7cf6";
    g.beginPath();
    g.arc(r, r, r - g.lineWidth, a, a + Math.PI * 0.6);
    g.stroke();
  });
  return <canvas ref={canvas} class={`activity${still ? " still" : ""}`} width={32} height={32} aria-hidden="true" />;
}

function Glow({ running, children }: { running: boolean; children: JSX.Element }) {
  const box = useRef<HTMLDivElement>(null);
  useFrames(running, (t) => {
    box.current?.style.setProperty("--glow-angle", `${(t / 12) % 360}deg`);
  });
  return (
    <div ref={box} class={`glow${running ? " running" : ""}`}>
      {children}
    </div>
  );
}

function Qr({ src, size }: { src: string; size: number }) {
  return <img class="qr" src={src} alt="QR-Code" width={size} height={size} draggable={false} />;
}

// ---- run card ----

function RunCard({ run, compact }: { run: RunStatus; compact: boolean }) {
  const l = runLines(run);
  const buttons = (
    <div class="run-buttons">
      {!l.waiting &&
        (l.paused ? (
          <button class="btn" onClick={() => call("Resume").catch(ignore)}>
            Fortsetzen
          </button>
        ) : (
          <button class="btn" onClick={() => call("Pause").catch(ignore)}>
            Pause
          </button>
        ))}
      <button class="btn danger" onClick={() => call("Stop").catch(ignore)}>
        Stopp
      </button>
    </div>
  );
  return (
    <div class={`run-card ${compact ? "compact" : "full"}`} data-testid="run-card">
      <div class="run-main">
        <Activity still={l.still} />
        <div class="run-texts">
          <div class="run-line1">{l.line1}</div>
          {l.line2 && <div class="run-line2">{l.line2}</div>}
        </div>
      </div>
      {buttons}
    </div>
  );
}

// ---- pairing ----

function PairingView({ s }: { s: State }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, []);
  const p = s.engine.pairing;
  return (
    <div class="pairing" data-testid="pairing">
      <h1>Gerät verbinden</h1>
      <p class="intro">Scanne den QR-Code mit der Tobrinel-App auf deinem Handy oder gib den Code dort ein.</p>
      <div class="qr-tile">{s.qr ? <Qr src={s.qr} size={208} /> : <span class="waiting">Code wird angefordert…</span>}</div>
      {p && (
        <>
          <div class="code" data-testid="pairing-code">
            {p.code}
          </div>
          <div class="expires">{newCodeIn(p.expires_at, now)}</div>
        </>
      )}
    </div>
  );
}

// ---- status ----

function ConsentRowsView({ s, hint }: { s: State; hint: boolean }) {
  const rows = consentRows(s);
  return (
    <div class="consent">
      {rows.map((r) => (
        <div class="row" key={r.label}>
          <span>{r.label}</span>
          <span class="consent-state">
            <span class={`dot ${r.ok ? "tone-green" : "tone-amber"}`} />
            {consentWord(r)}
          </span>
        </div>
      ))}
      {hint && rows.some((r) => !r.ok) && <div class="hint">In der Tobrinel-App zustimmen</div>}
    </div>
  );
}

function PickerSummary({ s, open }: { s: State; open: () => void }) {
  const none = nothingChosen(s.setup);
  return (
    <div class="picker-summary">
      <div>
        <div class="label">Programme und Ordner</div>
        <div class="muted">{pickerSummary(s.setup)}</div>
      </div>
      <button class="btn" onClick={open}>
        {none ? "Auswählen" : "Ändern"}
      </button>
    </div>
  );
}

function OnboardingCard({ s, openPicker }: { s: State; openPicker: () => void }) {
  const o = s.onboarding!;
  const next = onboardingNext(o.step);
  return (
    <div class="card onboarding" data-testid="onboarding">
      <div class="label">{onboardingTitle(o)}</div>
      <div class="progress">
        {progressSegments(o).map((seg, i) => (
          <span key={i} class={`seg ${seg}`} />
        ))}
      </div>
      {next && <p>{next}</p>}
      {o.qr && (
        <div class="phone">
          <Qr src={o.qr} size={80} />
          <div>
            <div class="label">Auf dem Handy fortsetzen</div>
            <div class="muted">Scanne den Code mit der Kamera deines Handys.</div>
          </div>
        </div>
      )}
      {pickerInOnboarding(o.step) && <PickerSummary s={s} open={openPicker} />}
      {consentCheck(s) && <ConsentRowsView s={s} hint={false} />}
    </div>
  );
}

function UnpairArea() {
  const [confirm, setConfirm] = useState(false);
  const [busy, setBusy] = useState(false);
  if (!confirm) {
    return (
      <div class="unpair">
        <button class="btn quiet" onClick={() => call("OpenLogs").catch(ignore)}>
          Protokolle öffnen
        </button>
        <button class="btn quiet" onClick={() => setConfirm(true)}>
          Gerät entfernen
        </button>
      </div>
    );
  }
  return (
    <div class="unpair confirm">
      <p class="hint">Das Gerät wird aus Tobrinel entfernt und muss neu verbunden werden.</p>
      <div class="buttons">
        <button
          class="btn danger"
          disabled={busy}
          onClick={() => {
            setBusy(true);
            call("Unpair")
              .catch(ignore)
              .finally(() => {
                setBusy(false);
                setConfirm(false);
              });
          }}
        >
          Wirklich entfernen?
        </button>
        <button class="btn quiet" onClick={() => setConfirm(false)}>
          Abbrechen
        </button>
      </div>
    </div>
  );
}

function StatusView({ s, openPicker }: { s: State; openPicker: () => void }) {
  const e = s.engine;
  const pending = e.pending ?? 0;
  const failed = e.failed ?? 0;
  const o = s.onboarding;
  return (
    <div class="status" data-testid="status">
      {runActive(s.run) && (
        <Glow running={s.run.phase === "running"}>
          <RunCard run={s.run} compact={false} />
        </Glow>
      )}
      {o ? (
        <OnboardingCard s={s} openPicker={openPicker} />
      ) : (
        consentCheck(s) && (
          <div class="card">
            <div class="label">Zustimmungen</div>
            <ConsentRowsView s={s} hint={true} />
          </div>
        )
      )}
      {(!o || !pickerInOnboarding(o.step)) && (
        <div class="card">
          <PickerSummary s={s} open={openPicker} />
        </div>
      )}
      <div class="card info">
        <div class="row">
          <span class="muted">Gerät</span>
          <span data-testid="device-name">{deviceName(s)}</span>
        </div>
        <div class="row">
          <span class="muted">Server</span>
          <span>{serverHost(e.server_url)}</span>
        </div>
        <div class="row">
          <span class="muted">Version</span>
          <span>{s.version}</span>
        </div>
        <hr />
        <div class="row">
          <span class="muted">Übertragung</span>
          <span>{queueText(pending)}</span>
        </div>
        {failed > 0 && <div class="failed">{failedText(failed)}</div>}
        {e.state === "offline" && pending > 0 && (
          <div class="hint">Daten werden gespeichert und übertragen, sobald die Verbindung wieder steht.</div>
        )}
      </div>
      <UnpairArea />
    </div>
  );
}

// ---- picker ----

function StatusLine({ s }: { s: State }) {
  const [showSaving, setShowSaving] = useState(false);
  const watch = useRef<ReturnType<typeof savingWatch>>();
  if (!watch.current) watch.current = savingWatch(setShowSaving);
  const saving = !!s.setup?.saving;
  useEffect(() => watch.current!.update(saving), [saving]);
  useEffect(() => () => watch.current!.stop(), []);
  const err = s.setup?.error;
  if (err === "load_failed") {
    return <div class="box error">Keine Verbindung: Die Auswahl kann gerade nicht geändert werden.</div>;
  }
  if (err === "save_failed") {
    return <div class="box warn">Nicht gespeichert, wird beim nächsten Ändern erneut gesendet.</div>;
  }
  return <div class="quiet-line">{showSaving ? "Wird gespeichert…" : ""}</div>;
}

function ProgramsTab({ s, readOnly }: { s: State; readOnly: boolean }) {
  const [list, setList] = useState<ProgramChoice[] | undefined>(undefined);
  const [failed, setFailed] = useState(false);
  const [query, setQuery] = useState("");
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    let live = true;
    setList(undefined);
    setFailed(false);
    call("Programs")
      .then((r) => {
        if (live) setList(Array.isArray(r) ? (r as ProgramChoice[]) : []);
      })
      .catch(() => {
        if (live) setFailed(true);
      });
    return () => {
      live = false;
    };
  }, [attempt]);
  if (failed) {
    return (
      <div class="tab-body">
        <p class="muted">Die Programmliste konnte nicht gelesen werden.</p>
        <button class="btn" onClick={() => setAttempt(attempt + 1)}>
          Erneut versuchen
        </button>
      </div>
    );
  }
  if (!list) return <div class="tab-body muted">Programme werden gelesen…</div>;
  const shown = list.filter((c) => matchesSearch(query, c));
  return (
    <div class="tab-body">
      <input
        class="search"
        type="search"
        placeholder="Programm suchen"
        value={query}
        disabled={readOnly}
        onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
      />
      {shown.length === 0 ? (
        <p class="muted">Kein Programm gefunden.</p>
      ) : (
        <ul class="list">
          {shown.map((c) => {
            const key = choiceKey(c);
            const ticked = isTicked(c, s.setup);
            return (
              <li key={key}>
                <label class="program">
                  <input
                    type="checkbox"
                    checked={ticked}
                    disabled={readOnly}
                    onChange={(e) => call("SetProgram", key, (e.target as HTMLInputElement).checked).catch(ignore)}
                  />
                  {c.icon ? (
                    <img class="icon" src={c.icon} width={24} height={24} alt="" draggable={false} />
                  ) : (
                    <span class="icon letter">{(c.name[0] || "?").toUpperCase()}</span>
                  )}
                  <span class="names">
                    <span class="name">{c.name}</span>
                    <span class="exe">{c.exe}</span>
                  </span>
                </label>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

function FoldersTab({ s, readOnly }: { s: State; readOnly: boolean }) {
  const folders = s.setup?.folders ?? [];
  return (
    <div class="tab-body">
      {folders.length === 0 ? (
        <p class="muted">Noch keine Ordner ausgewählt.</p>
      ) : (
        <ul class="list">
          {folders.map((f) => {
            const [lead, last] = splitPath(f);
            return (
              <li key={f} class="folder" title={f}>
                <span class="path">
                  {/* Marked left-to-right: the right-to-left box that puts the ellipsis at the
                      front would otherwise move the separators around. */}
                  <span class="lead">{lead ? "\u200e" + lead + "\u200e" : ""}</span>
                  <span class="last">{last}</span>
                </span>
                <button class="btn quiet" disabled={readOnly} onClick={() => call("RemoveFolder", f).catch(ignore)}>
                  Entfernen
                </button>
              </li>
            );
          })}
        </ul>
      )}
      <button class="btn" disabled={readOnly} onClick={() => call("PickFolder").catch(ignore)}>
        Ordner hinzufügen
      </button>
    </div>
  );
}

function PickerView({ s, close }: { s: State; close: () => void }) {
  const [tab, setTab] = useState<"programs" | "folders">("programs");
  const readOnly = s.setup?.error === "load_failed";
  return (
    <div class={`picker${readOnly ? " read-only" : ""}`} data-testid="picker">
      <div class="picker-head">
        <h2>Programme und Ordner</h2>
        <button class="btn" onClick={close}>
          Fertig
        </button>
      </div>
      <p class="intro">
        Wähle die Programme, die Tobrinel aufzeichnen und bedienen darf, und die Ordner, die es lesen darf.
      </p>
      <div class="tabs" role="tablist">
        <button role="tab" aria-selected={tab === "programs"} class={tab === "programs" ? "on" : ""} onClick={() => setTab("programs")}>
          Programme <span class="count">{s.setup?.programs?.length ?? 0}</span>
        </button>
        <button role="tab" aria-selected={tab === "folders"} class={tab === "folders" ? "on" : ""} onClick={() => setTab("folders")}>
          Ordner <span class="count">{s.setup?.folders?.length ?? 0}</span>
        </button>
      </div>
      <StatusLine s={s} />
      {tab === "programs" ? <ProgramsTab s={s} readOnly={readOnly} /> : <FoldersTab s={s} readOnly={readOnly} />}
    </div>
  );
}

// ---- the two views ----

export function MainView() {
  const s = useAgentState();
  const [picker, setPicker] = useState(false);
  const pairing = s?.engine.state === "pairing";
  useEffect(() => {
    if (pairing) setPicker(false);
  }, [pairing]);
  let content: JSX.Element | null = null;
  if (s) {
    if (pairing) content = <PairingView s={s} />;
    else if (picker) content = <PickerView s={s} close={() => setPicker(false)} />;
    else content = <StatusView s={s} openPicker={() => setPicker(true)} />;
  }
  return (
    <div class="frame">
      <header class="head">
        <img class="logo" src="/logo.svg" alt="Tobrinel" height={24} draggable={false} />
        <div class="head-right">
          {s && <Badge engineState={s.engine.state} />}
          <button class="close" title="Schließen" aria-label="Schließen" onClick={() => getBridge().closeWindow()}>
            ×
          </button>
        </div>
      </header>
      <main class="content">{content}</main>
    </div>
  );
}

export function OverlayView() {
  const s = useAgentState();
  if (!s || !runActive(s.run)) return null;
  return (
    <div class="pill" data-testid="overlay">
      <RunCard run={s.run} compact={true} />
    </div>
  );
}
