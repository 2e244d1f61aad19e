// What the views show, as pure functions of the agent's state: every text and every decision
// that does not need the DOM lives here, so it is tested without a browser.

export interface Pairing {
  code: string;
  claim_url?: string;
  expires_at: string;
}

export interface EngineStatus {
  state: string;
  since?: string;
  server_url?: string;
  device_id?: string;
  device_name?: string;
  pairing?: Pairing;
  pending?: number;
  failed?: number;
}

export interface RunStatus {
  phase: string;
  run_id?: string;
  title?: string;
  step?: number;
  steps?: number;
  action?: string;
  waiting?: string;
}

export interface Onboarding {
  step: string;
  number: number;
  total: number;
  url?: string;
  qr?: string;
}

export interface SetupProgram {
  exe: string;
  name: string;
  id?: string;
}

export interface Setup {
  programs: SetupProgram[];
  folders: string[];
  saving?: boolean;
  error?: string;
}

export interface State {
  engine: EngineStatus;
  run: RunStatus;
  recording: { state?: string; granted?: boolean; consent?: boolean };
  qr?: string;
  version: string;
  execution_consent?: boolean;
  onboarding?: Onboarding;
  setup?: Setup;
}

export interface ProgramChoice {
  id?: string;
  name: string;
  exe: string;
  icon?: string;
  selected?: boolean;
}

// ---- connection badge ----

export type Tone = "green" | "amber" | "grey";

export function badge(engineState: string): { tone: Tone; pulse: boolean; label: string } {
  switch (engineState) {
    case "online":
      return { tone: "green", pulse: false, label: "Verbunden" };
    case "polling":
      return { tone: "amber", pulse: false, label: "Eingeschränkt verbunden" };
    case "pairing":
      return { tone: "amber", pulse: false, label: "Nicht verbunden" };
    case "offline":
      return { tone: "grey", pulse: false, label: "Keine Verbindung" };
    default:
      return { tone: "grey", pulse: true, label: "Verbinde…" };
  }
}

// ---- pairing ----

// The time left until `expiresAt` as m:ss, never below 0:00; "" when the time cannot be read.
export function remaining(expiresAt: string, nowMs: number): string {
  const end = Date.parse(expiresAt);
  if (Number.isNaN(end)) return "";
  const secs = Math.max(0, Math.floor((end - nowMs) / 1000));
  const m = Math.floor(secs / 60);
  const s = secs % 60;
  return `${m}:${s < 10 ? "0" : ""}${s}`;
}

export function newCodeIn(expiresAt: string, nowMs: number): string {
  return "Neuer Code in " + remaining(expiresAt, nowMs);
}

// ---- status ----

export function pendingText(n: number): string {
  return n === 1 ? "1 Element wartet" : `${n} Elemente warten`;
}

export function failedText(n: number): string {
  return n === 1 ? "1 Element fehlgeschlagen" : `${n} Elemente fehlgeschlagen`;
}

export function queueText(pending: number): string {
  return pending > 0 ? pendingText(pending) : "Alles übertragen";
}

// The host of the server address with its port when it names one; the whole text when it is not
// an address.
export function serverHost(url: string | undefined): string {
  if (!url) return "";
  try {
    const u = new URL(url);
    if (!u.host) return url;
    return u.host;
  } catch {
    return url;
  }
}

export function deviceName(s: State): string {
  return s.engine.device_name ? s.engine.device_name : "–";
}

// ---- consent ----

export interface ConsentRow {
  label: string;
  ok: boolean;
}

export function consentRows(s: State): ConsentRow[] {
  const rows: ConsentRow[] = [];
  if (s.recording?.granted) rows.push({ label: "Aufzeichnen", ok: !!s.recording.consent });
  if (Object.prototype.hasOwnProperty.call(s, "execution_consent")) {
    rows.push({ label: "KI-Bedienung", ok: !!s.execution_consent });
  }
  if (rows.length === 2 && rows[0].ok && rows[1].ok) return [{ label: "Zustimmungen", ok: true }];
  return rows;
}

// The word at the right of a row: one combined row says "erteilt".
export function consentWord(row: ConsentRow): string {
  if (!row.ok) return "fehlt";
  return row.label === "Zustimmungen" ? "erteilt" : "zugestimmt";
}

export function consentCheck(s: State): boolean {
  const rows = consentRows(s);
  if (rows.length === 0) return false;
  if (s.onboarding && s.onboarding.step !== "pair") return true;
  return rows.some((r) => !r.ok);
}

// ---- onboarding ----

const stepNames: Record<string, string> = {
  pair: "Verbinden",
  consent: "Zustimmung",
  record: "Aufgaben vormachen",
  finish: "Erfassung abschließen",
  test: "Testen",
  deploy: "Freigeben",
};

const stepNext: Record<string, string> = {
  pair: "Wähle hier die Programme und Ordner aus und schalte in der Tobrinel-App Aufzeichnen und KI-Bedienung frei.",
  consent: "Stimme in der Tobrinel-App dem Aufzeichnen und der KI-Bedienung auf diesem PC zu.",
  record: "Lege in der App eine Aufgabe an und mach sie hier am PC vor. Erzähl dabei, was du tust.",
  finish: "Sind alle Aufgaben erfasst? Dann schließe die Erfassung in der App ab.",
  test: "Prüfe die Anleitung in der App und starte einen begleiteten Testlauf.",
  deploy: "Gib deine Aufgaben in der App frei, auf Wunsch mit Zeitplan.",
};

export function onboardingTitle(o: Onboarding): string {
  const name = Object.prototype.hasOwnProperty.call(stepNames, o.step) ? stepNames[o.step] : o.step;
  return `Einrichtung: Schritt ${o.number} von ${o.total} – ${name}`;
}

export function onboardingNext(step: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(stepNext, step) ? stepNext[step] : undefined;
}

// The steps during which the picker summary sits inside the onboarding card.
export function pickerInOnboarding(step: string): boolean {
  return step === "pair" || step === "consent" || step === "record" || step === "finish";
}

// One segment per step: "full" before the current step, "half" for it, "faint" after it.
export function progressSegments(o: Onboarding): Array<"full" | "half" | "faint"> {
  const out: Array<"full" | "half" | "faint"> = [];
  const total = Math.max(0, Math.min(o.total || 0, 50));
  for (let i = 1; i <= total; i++) out.push(i < o.number ? "full" : i === o.number ? "half" : "faint");
  return out;
}

// ---- picker ----

export function pickerSummary(setup: Setup | undefined): string {
  const programs = setup?.programs?.length ?? 0;
  const folders = setup?.folders?.length ?? 0;
  if (programs === 0 && folders === 0) return "Noch nichts ausgewählt";
  const p = programs === 1 ? "1 Programm" : `${programs} Programme`;
  return `${p}, ${folders} Ordner`;
}

export function nothingChosen(setup: Setup | undefined): boolean {
  return (setup?.programs?.length ?? 0) === 0 && (setup?.folders?.length ?? 0) === 0;
}

export function matchesSearch(query: string, c: ProgramChoice): boolean {
  const q = query.trim().toLowerCase();
  if (q === "") return true;
  return c.name.toLowerCase().includes(q) || c.exe.toLowerCase().includes(q);
}

export function choiceKey(c: ProgramChoice): string {
  return c.id ? c.id : c.exe;
}

export function isTicked(c: ProgramChoice, setup: Setup | undefined): boolean {
  if (!setup || !setup.programs) return !!c.selected;
  return setup.programs.some((p) =>
    p.id ? p.id === c.id : p.exe.toLowerCase() === c.exe.toLowerCase(),
  );
}

// The folder's path split at its last separator into the leading part and the last name.
export function splitPath(path: string): [string, string] {
  const cut = Math.max(path.lastIndexOf("\\"), path.lastIndexOf("/"));
  if (cut < 0) return ["", path];
  if (cut === path.length - 1 && cut > 0) {
    // A trailing separator: the name is the part before it.
    const [lead, last] = splitPath(path.slice(0, cut));
    return [lead, last + path.slice(cut)];
  }
  return [path.slice(0, cut + 1), path.slice(cut + 1)];
}

// "Wird gespeichert…" shows only once saving has lasted 600 ms without interruption, so that a
// quick save does not flicker. `update` is called with every state; `show` hears the changes.
export const savingDelayMs = 600;

export function savingWatch(show: (visible: boolean) => void) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let visible = false;
  const set = (v: boolean) => {
    if (v !== visible) {
      visible = v;
      show(v);
    }
  };
  return {
    update(saving: boolean) {
      if (saving) {
        if (timer === undefined && !visible) {
          timer = setTimeout(() => {
            timer = undefined;
            set(true);
          }, savingDelayMs);
        }
      } else {
        if (timer !== undefined) clearTimeout(timer);
        timer = undefined;
        set(false);
      }
    },
    stop() {
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
    },
  };
}

// ---- run card ----

export function runActive(run: RunStatus | undefined): boolean {
  return !!run && !!run.phase && run.phase !== "idle";
}

export interface RunLines {
  line1: string;
  line2: string;
  waiting: boolean;
  paused: boolean;
  still: boolean;
}

export function runLines(run: RunStatus): RunLines {
  const title = run.title ? run.title : "Automation";
  const waiting = run.phase === "waiting";
  const paused = run.phase === "paused";
  if (waiting) {
    return {
      line1:
        run.waiting === "checkpoint"
          ? "Kontrollpunkt: wartet auf dein Ja in der App"
          : "Wartet auf deine Freigabe in der App",
      line2: title,
      waiting,
      paused,
      still: true,
    };
  }
  const steps = run.steps ?? 0;
  return {
    line1: (paused ? "Pausiert" : "Tobrinel führt aus") + ": " + title,
    line2: steps > 0 ? `Schritt ${run.step ? run.step : 1} von ${steps}` : "",
    waiting,
    paused,
    still: paused,
  };
}
