import { afterEach, describe, expect, it, vi } from "vitest";
import {
  badge,
  consentCheck,
  consentRows,
  consentWord,
  failedText,
  isTicked,
  matchesSearch,
  newCodeIn,
  onboardingNext,
  onboardingTitle,
  pickerSummary,
  progressSegments,
  queueText,
  runLines,
  savingWatch,
  serverHost,
  splitPath,
  type State,
} from "./logic";

function state(extra: Partial<State> = {}): State {
  return {
    engine: { state: "online", server_url: "https://api.tobrinel.app/", pending: 0, failed: 0 },
    run: { phase: "idle" },
    recording: { state: "idle", granted: false, consent: false },
    version: "0.2.0-rc.2",
    ...extra,
  };
}

describe("connection badge", () => {
  it.each([
    ["online", "green", false, "Verbunden"],
    ["polling", "amber", false, "Eingeschränkt verbunden"],
    ["pairing", "amber", false, "Nicht verbunden"],
    ["offline", "grey", false, "Keine Verbindung"],
    ["connecting", "grey", true, "Verbinde…"],
    ["something new", "grey", true, "Verbinde…"],
  ])("%s", (s, tone, pulse, label) => {
    expect(badge(s)).toEqual({ tone, pulse, label });
  });
});

describe("status texts", () => {
  it("counts the queue in the singular and the plural", () => {
    expect(queueText(0)).toBe("Alles übertragen");
    expect(queueText(1)).toBe("1 Element wartet");
    expect(queueText(3)).toBe("3 Elemente warten");
    expect(failedText(1)).toBe("1 Element fehlgeschlagen");
    expect(failedText(12)).toBe("12 Elemente fehlgeschlagen");
  });

  it("shows the server's host with its port, or the text when it is no address", () => {
    expect(serverHost("https://api.tobrinel.app/")).toBe("api.tobrinel.app");
    expect(serverHost("http://127.0.0.1:8787")).toBe("127.0.0.1:8787");
    expect(serverHost("not a url")).toBe("not a url");
  });

  it("counts the pairing code's time down to 0:00 and no further", () => {
    const now = Date.parse("2026-12-17T10:00:00Z");
    expect(newCodeIn("2026-12-17T10:09:05.5Z", now)).toBe("Neuer Code in 9:05");
    expect(newCodeIn("2026-12-17T10:00:59Z", now)).toBe("Neuer Code in 0:59");
    expect(newCodeIn("2026-12-17T09:59:00Z", now)).toBe("Neuer Code in 0:00");
  });
});

describe("run card", () => {
  it("counts from step 1 when the step is 0", () => {
    expect(runLines({ phase: "running", steps: 5, step: 0 })).toMatchObject({
      line1: "Tobrinel führt aus: Automation",
      line2: "Schritt 1 von 5",
    });
    expect(runLines({ phase: "paused", title: "Rechnungen", steps: 5, step: 3 })).toMatchObject({
      line1: "Pausiert: Rechnungen",
      line2: "Schritt 3 von 5",
      still: true,
    });
    expect(runLines({ phase: "running" }).line2).toBe("");
  });

  it("waits at a checkpoint with the title below", () => {
    expect(runLines({ phase: "waiting", waiting: "checkpoint", title: "Ablage" })).toMatchObject({
      line1: "Kontrollpunkt: wartet auf dein Ja in der App",
      line2: "Ablage",
      waiting: true,
    });
    expect(runLines({ phase: "waiting", waiting: "approval" }).line1).toBe("Wartet auf deine Freigabe in der App");
  });
});

describe("consent", () => {
  it("merges two given consents into one row", () => {
    const s = state({ recording: { granted: true, consent: true }, execution_consent: true });
    expect(consentRows(s)).toEqual([{ label: "Zustimmungen", ok: true }]);
    expect(consentWord(consentRows(s)[0])).toBe("erteilt");
    expect(consentCheck(s)).toBe(false);
  });

  it("shows only recording without the execution key, and asks while one is missing", () => {
    const s = state({ recording: { granted: true, consent: false } });
    expect(consentRows(s)).toEqual([{ label: "Aufzeichnen", ok: false }]);
    expect(consentWord(consentRows(s)[0])).toBe("fehlt");
    expect(consentCheck(s)).toBe(true);
    expect(consentRows(state({ recording: { granted: true, consent: true } }))).toEqual([
      { label: "Aufzeichnen", ok: true },
    ]);
    expect(consentWord({ label: "Aufzeichnen", ok: true })).toBe("zugestimmt");
  });

  it("shows rows during onboarding after pairing, and none without rows", () => {
    const onboarding = { step: "test", number: 5, total: 6, url: "" };
    expect(consentCheck(state({ recording: { granted: true, consent: true }, onboarding }))).toBe(true);
    expect(consentCheck(state({ onboarding }))).toBe(false);
    expect(
      consentCheck(state({ recording: { granted: true, consent: true }, onboarding: { ...onboarding, step: "pair" } })),
    ).toBe(false);
  });
});

describe("onboarding", () => {
  it("names known steps and shows unknown ones raw without a next step", () => {
    expect(onboardingTitle({ step: "record", number: 3, total: 6 })).toBe(
      "Einrichtung: Schritt 3 von 6 – Aufgaben vormachen",
    );
    expect(onboardingTitle({ step: "teach", number: 2, total: 6 })).toBe("Einrichtung: Schritt 2 von 6 – teach");
    expect(onboardingNext("teach")).toBeUndefined();
    expect(onboardingNext("constructor")).toBeUndefined();
    expect(onboardingNext("deploy")).toBe("Gib deine Aufgaben in der App frei, auf Wunsch mit Zeitplan.");
    expect(progressSegments({ step: "record", number: 3, total: 5 })).toEqual(["full", "full", "half", "faint", "faint"]);
  });
});

describe("picker", () => {
  const choice = { id: "0123456789abcdef", name: "Microsoft Word", exe: "WINWORD.EXE" };

  it("summarises the choice", () => {
    expect(pickerSummary(undefined)).toBe("Noch nichts ausgewählt");
    expect(pickerSummary({ programs: [], folders: [] })).toBe("Noch nichts ausgewählt");
    expect(pickerSummary({ programs: [{ exe: "a.exe", name: "A" }], folders: [] })).toBe("1 Programm, 0 Ordner");
    expect(pickerSummary({ programs: [], folders: ["/a", "/b"] })).toBe("0 Programme, 2 Ordner");
  });

  it("searches trimmed and without regard to case, in name and executable", () => {
    expect(matchesSearch("  WORD ", choice)).toBe(true);
    expect(matchesSearch("winword", choice)).toBe(true);
    expect(matchesSearch("  ", choice)).toBe(true);
    expect(matchesSearch("excel", choice)).toBe(false);
  });

  it("ticks by id, by executable for entries without id, and by the choice's flag without a setup", () => {
    expect(isTicked(choice, { programs: [{ exe: "other.exe", name: "x", id: choice.id }], folders: [] })).toBe(true);
    expect(isTicked(choice, { programs: [{ exe: "winword.exe", name: "Word" }], folders: [] })).toBe(true);
    expect(isTicked(choice, { programs: [{ exe: "winword.exe", name: "Word", id: "ffff" }], folders: [] })).toBe(false);
    expect(isTicked({ ...choice, selected: true }, undefined)).toBe(true);
    expect(isTicked({ ...choice, selected: true }, { programs: [], folders: [] })).toBe(false);
  });

  it("splits a folder at its last separator", () => {
    expect(splitPath("C:\\Users\\anna\\Dokumente")).toEqual(["C:\\Users\\anna\\", "Dokumente"]);
    expect(splitPath("/home/anna/Belege")).toEqual(["/home/anna/", "Belege"]);
    expect(splitPath("Belege")).toEqual(["", "Belege"]);
  });
});

describe("saving line", () => {
  afterEach(() => vi.useRealTimers());

  it("shows only after 600 ms of saving without a break", () => {
    vi.useFakeTimers();
    const seen: boolean[] = [];
    const w = savingWatch((v) => seen.push(v));
    w.update(true);
    vi.advanceTimersByTime(300);
    w.update(false);
    vi.advanceTimersByTime(1000);
    expect(seen).toEqual([]);
    w.update(true);
    vi.advanceTimersByTime(599);
    expect(seen).toEqual([]);
    w.update(true);
    vi.advanceTimersByTime(1);
    expect(seen).toEqual([true]);
    w.update(false);
    expect(seen).toEqual([true, false]);
  });
});
