// The web UI in a real browser (Debian's chromium, headless) against the real Linux agent and the
// real devserver: what a person sees and does, from pairing to unpairing, plus the lock of the
// local UI server. Each view is captured as a PNG at its window size into the report folder.
//
//   node tests/browser.mjs --agent build/linux-debug/src/app/tobrinel-desktop \
//     --devserver build/linux-debug/tools/devserver/tobrinel-devserver \
//     --dist build/linux-debug/src/ui/dist --out build/linux-debug/ui-report
//
// The last line is "browser ui: N passed, N failed". Nothing waits a fixed time: every wait polls
// a condition until a generous deadline.
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, writeFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { hostname, tmpdir } from "node:os";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { chromium } from "playwright-core";
import {
  check, counts, expect, http, parseArgs, setDeadline, start as startProcess, startDevserver, waitFor,
} from "./harness.mjs";
import jsQR from "jsqr";

const args = parseArgs("browser.mjs", ["agent", "devserver", "out"]);
const chromiumPath = args.chromium || process.env.TOBRINEL_CHROMIUM || "/usr/bin/chromium";
const DEADLINE = 60_000;
setDeadline(DEADLINE);
mkdirSync(args.out, { recursive: true });
const work = mkdtempSync(join(tmpdir(), "tobrinel-ui-"));

const notes = [];

// The processes write their output into the report folder.
const start = (cmd, argv, env, logName) => startProcess(args.out, cmd, argv, env, logName);

// ---- the devserver and the agent ----

const demo = join(work, "Belege");
mkdirSync(demo);
writeFileSync(join(demo, "Rechnung.txt"), "Rechnung 1\n");
const claimConfig = {
  capabilities: ["sync", "execute"],
  execute: { consent: { granted_at: "now" } },
  sync: { scopes: [{ id: "belege", path: demo }] },
};
const { devserver, server, admin } = await startDevserver(start, args.devserver, join(work, "devserver.json"), claimConfig);

const agent = start(
  args.agent,
  ["--sync-folder", demo],
  { ...process.env, LOCALAPPDATA: join(work, "appdata"), TOBRINEL_SERVER_URL: server, TOBRINEL_SIMULATE_EXECUTION: "1" },
  "agent.log",
);
const address = (await agent.line(/Fenster: (http:\/\/127\.0\.0\.1:(\d+)\/\?token=[0-9a-f]{64})/));
const uiURL = address[1];
const uiPort = Number(address[2]);
const origin = `http://127.0.0.1:${uiPort}`;

const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"] });
const context = await browser.newContext({ viewport: { width: 440, height: 640 }, locale: "de-DE" });
// When the page first shows a view with the agent's state: the first render a person notices.
await context.addInitScript(() => {
  new MutationObserver((_, obs) => {
    if (document.querySelector("[data-testid=status],[data-testid=pairing]")) {
      window.__tobrinelShown = performance.now();
      obs.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
});
const page = await context.newPage();
// A page in the background draws no frames: the one captured comes to the front first.
const shot = async (p, name, opts = {}) => {
  await p.bringToFront();
  await p.screenshot({ path: join(args.out, name), ...opts });
};
const text = (p) => p.locator("body").innerText();

let device = "";
try {
  await check("the pairing view shows the devserver's code and a QR code of its claim URL", async () => {
    await page.goto(uiURL);
    await page.waitForSelector("[data-testid=pairing-code]");
    const pairings = await waitFor("a pending pairing", async () =>
      (await admin("GET", "/admin/pairings")).pairings.filter((p) => p.status === "pending"));
    const shown = (await page.locator("[data-testid=pairing-code]").innerText()).trim();
    expect(shown === pairings[0].code, `code ${shown} is not ${pairings[0].code}`);
    const body = await text(page);
    for (const t of ["Gerät verbinden", "Scanne den QR-Code mit der Tobrinel-App auf deinem Handy oder gib den Code dort ein.", "Nicht verbunden"]) {
      expect(body.includes(t), `missing "${t}"`);
    }
    expect(/Neuer Code in \d+:\d\d/.test(body), "no countdown");
    expect(page.url() === origin + "/", `the secret stayed in the address: ${page.url()}`);
    await page.waitForFunction(() => document.querySelector("img.qr")?.complete);
    const img = await page.evaluate(() => {
      const el = document.querySelector("img.qr");
      const c = document.createElement("canvas");
      c.width = el.naturalWidth;
      c.height = el.naturalHeight;
      const g = c.getContext("2d");
      g.fillStyle = "#fff";
      g.fillRect(0, 0, c.width, c.height);
      g.drawImage(el, 0, 0);
      return { w: c.width, h: c.height, data: Array.from(g.getImageData(0, 0, c.width, c.height).data), alt: el.alt };
    });
    expect(img.alt === "QR-Code", "QR alt text");
    const qr = jsQR(Uint8ClampedArray.from(img.data), img.w, img.h);
    expect(qr, "the QR image does not decode");
    expect(qr.data === `${server}/pair?code=${pairings[0].code}`, `QR holds ${qr.data}`);
    await shot(page, "pairing.png");
  });

  await check("after the claim the status view shows the connection and the device", async () => {
    const code = (await page.locator("[data-testid=pairing-code]").innerText()).trim();
    const claim = await admin("POST", "/admin/pairings/claim", { code });
    device = claim.device_id;
    // The user's choice on the server, before the agent first reads it.
    await admin("PUT", `/admin/devices/${device}/setup`, {
      folders: [demo],
      programs: [{ exe: "notepad.exe", name: "Editor" }],
    });
    await page.waitForSelector("[data-testid=status]", { timeout: DEADLINE });
    await waitFor("Verbunden", async () => (await page.getByTestId("badge").innerText()).includes("Verbunden"));
    const name = (await page.getByTestId("device-name").innerText()).trim();
    expect(name === claim.name || name === hostname(), `device name ${name}`);
    await waitFor("the choice", async () => (await text(page)).includes("1 Programm, 1 Ordner"));
    const body = await text(page);
    for (const t of ["Gerät", "Server", "Version", "0.2.0-rc.2", "Übertragung", "Protokolle öffnen", "Gerät entfernen", "Programme und Ordner", "Ändern"]) {
      expect(body.includes(t), `missing "${t}"`);
    }
    await waitFor("an empty queue", async () => (await text(page)).includes("Alles übertragen"));
    await shot(page, "status.png");
  });

  await check("the lock: other local pages, foreign hosts and requests without the cookie get nothing", async () => {
    // A page of another program on this machine, served from another loopback port, in the
    // same browser that holds the cookie.
    const foreign = createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end(`<!doctype html><script>
        window.result = {};
        fetch(${JSON.stringify(origin + "/api/RemoveFolder")}, {method: "POST", mode: "no-cors", credentials: "include",
          headers: {"Content-Type": "text/plain"}, body: JSON.stringify([${JSON.stringify(demo)}])})
          .then(r => result.fetch = r.type, () => result.fetch = "error");
        fetch(${JSON.stringify(origin + "/api/GetState")}, {method: "POST", credentials: "include", body: "[]"})
          .then(r => r.text()).then(t => result.read = t, () => result.read = "error");
        const ws = new WebSocket(${JSON.stringify(`ws://127.0.0.1:${uiPort}/events`)});
        ws.onopen = () => result.ws = "open";
        ws.onmessage = () => result.wsData = true;
        ws.onclose = () => result.wsClosed = true;
      </script>`);
    });
    await new Promise((r) => foreign.listen(0, "127.0.0.1", r));
    const other = await context.newPage();
    try {
      await other.goto(`http://127.0.0.1:${foreign.address().port}/`);
      const r = await waitFor("the foreign page's attempts", () =>
        other.evaluate(() => (window.result.fetch && window.result.read && window.result.wsClosed ? window.result : null)));
      expect(r.read === "error", `the foreign page read an answer: ${r.read}`);
      expect(r.ws !== "open" && !r.wsData, "the foreign page opened the events socket");
    } finally {
      await other.close();
      foreign.close();
    }
    const setup = await admin("GET", `/admin/devices/${device}/setup`);
    expect(JSON.stringify(setup.folders) === JSON.stringify([demo]), `a foreign call changed the folders: ${JSON.stringify(setup)}`);
    const cookie = (await context.cookies(origin)).find((c) => c.name === "tobrinel_ui");
    expect(cookie && cookie.httpOnly && cookie.sameSite === "Strict", "the session cookie");
    const withCookie = { Cookie: `tobrinel_ui=${cookie.value}`, Origin: origin, "Content-Type": "application/json" };
    const ok = await http("POST", `${origin}/api/GetState`, { headers: withCookie, body: "[]" });
    expect(ok.status === 200, `the right request failed: ${ok.status}`);
    const rebound = await http("POST", `${origin}/api/GetState`, { headers: { ...withCookie, Host: `tobrinel.example:${uiPort}` }, body: "[]" });
    expect(rebound.status === 421, `a foreign Host got ${rebound.status}`);
    const anonymous = await http("POST", `${origin}/api/GetState`, { headers: { Origin: origin }, body: "[]" });
    expect(anonymous.status === 401, `no cookie got ${anonymous.status}`);
    const page401 = await http("GET", `${origin}/`, {});
    expect(page401.status === 401 && !page401.body.includes("<script"), `the page without cookie: ${page401.status}`);
  });

  let overlay;
  await check("a run shows the run card on the main page and the compact card in the overlay", async () => {
    const actions = Array.from({ length: 30 }, (_, i) => ({ id: `a${i + 1}`, kind: "wait", seconds: 1 }));
    await admin("POST", `/admin/devices/${device}/messages`, { type: "run.batch", run_id: "run-ui", batch_id: "b1", title: "Rechnungen ablegen", actions });
    await page.waitForSelector("[data-testid=run-card]", { timeout: DEADLINE });
    await waitFor("a step line", async () => /Schritt \d+ von 30/.test(await page.getByTestId("run-card").innerText()));
    const card = await page.getByTestId("run-card").innerText();
    expect(card.includes("Tobrinel führt aus: Rechnungen ablegen"), `run card: ${card}`);
    expect(card.includes("Pause") && card.includes("Stopp"), "run buttons");
    await shot(page, "run.png");

    // A window of its own, as the overlay is: a second page of one context draws no frames
    // while the other is in front.
    const overlayContext = await browser.newContext({
      viewport: { width: 560, height: 72 },
      storageState: await context.storageState(),
    });
    overlay = await overlayContext.newPage();
    await overlay.goto(origin + "/#/overlay");
    await overlay.waitForSelector("[data-testid=overlay]");
    const compact = await overlay.getByTestId("overlay").innerText();
    expect(/Schritt \d+ von 30/.test(compact) && compact.includes("Stopp"), `overlay: ${compact}`);
    expect(await overlay.evaluate(() => document.documentElement.classList.contains("overlay")), "overlay class");
    await shot(overlay, "overlay.png", { omitBackground: true });
  });

  await check("Pause reaches the devserver as paused by the user, Stopp ends the run", async () => {
    await overlay.getByRole("button", { name: "Pause" }).click();
    await waitFor("run.state paused by the user", async () =>
      (await admin("GET", `/admin/devices/${device}/messages?type=run.state`)).messages.some(
        (m) => m.message.state === "paused" && m.message.by === "user"));
    await waitFor("the paused card", async () => (await page.getByTestId("run-card").innerText()).includes("Pausiert: Rechnungen ablegen"));
    expect(await page.getByRole("button", { name: "Fortsetzen" }).isVisible(), "Fortsetzen");
    await shot(page, "run-paused.png");
    await page.getByRole("button", { name: "Stopp" }).click();
    await waitFor("run.state stopped", async () =>
      (await admin("GET", `/admin/devices/${device}/messages?type=run.state`)).messages.some((m) => m.message.state === "stopped"));
    await page.waitForSelector("[data-testid=run-card]", { state: "detached", timeout: DEADLINE });
    await overlay.waitForSelector("[data-testid=overlay]", { state: "detached", timeout: DEADLINE });
    await overlay.context().close();
  });

  await check("the picker lists the folders and removing one reaches the devserver", async () => {
    await page.getByRole("button", { name: "Ändern" }).click();
    await page.waitForSelector("[data-testid=picker]");
    // This agent has no program catalogue on Linux: the list error with its retry.
    await waitFor("the list error", async () => (await text(page)).includes("Die Programmliste konnte nicht gelesen werden."));
    const body = await text(page);
    for (const t of ["Programme und Ordner", "Fertig", "Wähle die Programme, die Tobrinel aufzeichnen und bedienen darf, und die Ordner, die es lesen darf.", "Erneut versuchen"]) {
      expect(body.includes(t), `missing "${t}"`);
    }
    await shot(page, "picker-programs.png");
    await page.getByRole("tab", { name: /Ordner/ }).click();
    const row = page.locator("li.folder");
    await row.waitFor();
    expect((await row.getAttribute("title")) === demo, "folder tooltip");
    await shot(page, "picker-folders.png");
    await row.getByRole("button", { name: "Entfernen" }).click();
    await waitFor("the devserver sees the folder gone", async () =>
      ((await admin("GET", `/admin/devices/${device}/setup`)).folders || []).length === 0);
    await waitFor("the empty folder list", async () => (await text(page)).includes("Noch keine Ordner ausgewählt."));
    await page.getByRole("button", { name: "Fertig" }).click();
    await page.waitForSelector("[data-testid=status]");
  });

  await check("the onboarding card follows the device configuration", async () => {
    await admin("PATCH", `/admin/devices/${device}/config`, {
      onboarding: { step: "consent", number: 2, total: 6, url: `${server}/onboarding` },
    });
    await page.waitForSelector("[data-testid=onboarding]", { timeout: DEADLINE });
    const card = await page.getByTestId("onboarding").innerText();
    expect(card.includes("Einrichtung: Schritt 2 von 6 – Zustimmung"), `onboarding: ${card}`);
    expect(card.includes("Stimme in der Tobrinel-App dem Aufzeichnen und der KI-Bedienung auf diesem PC zu."), "next step");
    expect(card.includes("Auf dem Handy fortsetzen"), "phone");
    expect((await page.locator("[data-testid=onboarding] .seg").count()) === 6, "progress segments");
    await shot(page, "onboarding.png");
  });

  await check("Gerät entfernen, confirmed, returns to the pairing view", async () => {
    await page.getByRole("button", { name: "Gerät entfernen" }).click();
    await page.getByText("Das Gerät wird aus Tobrinel entfernt und muss neu verbunden werden.").waitFor();
    await shot(page, "unpair-confirm.png");
    await page.getByRole("button", { name: "Abbrechen" }).click();
    await page.getByRole("button", { name: "Gerät entfernen" }).click();
    await page.getByRole("button", { name: "Wirklich entfernen?" }).click();
    await page.waitForSelector("[data-testid=pairing]", { timeout: DEADLINE });
    await page.waitForSelector("[data-testid=pairing-code]", { timeout: DEADLINE });
  });

  await check("states the devserver cannot make, shown from a fake state", async () => {
    // The files come from the agent; the state and the program list are the test's own.
    const fakeContext = await browser.newContext({ viewport: { width: 440, height: 640 }, storageState: await context.storageState() });
    const fake = await fakeContext.newPage();
    let current;
    let socket;
    await fake.routeWebSocket(/\/events$/, (ws) => {
      socket = ws;
      if (current) ws.send(JSON.stringify({ event: "state", data: current }));
    });
    await fake.route(/\/api\/(GetState|Programs)$/, (route) => {
      const programs = [
        { id: "1111111111111111", name: "Microsoft Word", exe: "WINWORD.EXE", selected: false },
        { id: "2222222222222222", name: "Editor", exe: "notepad.exe", selected: false },
        { id: "3333333333333333", name: "DATEV Kanzlei-Rechnungswesen", exe: "kare.exe", selected: false },
      ];
      const result = route.request().url().endsWith("Programs") ? programs : current;
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ result }) });
    });
    const base = {
      engine: { state: "offline", server_url: "https://api.tobrinel.app/", device_name: "Büro-PC", pending: 3, failed: 1 },
      run: { phase: "waiting", run_id: "r1", title: "Rechnungen ablegen", waiting: "checkpoint" },
      recording: { state: "idle", granted: true, consent: false, outside_allowlist: false },
      version: "0.2.0-rc.2",
      execution_consent: true,
      setup: { programs: [{ exe: "notepad.exe", name: "Editor" }], folders: ["C:\\Users\\anna\\Documents\\Buchhaltung\\Belege 2026"], saving: true },
    };
    const show = async (state) => {
      current = state;
      if (socket) socket.send(JSON.stringify({ event: "state", data: state }));
    };
    try {
      await show(base);
      await fake.goto(origin + "/");
      await fake.waitForSelector("[data-testid=status]");
      const body = await text(fake);
      for (const t of ["Keine Verbindung", "Kontrollpunkt: wartet auf dein Ja in der App", "Rechnungen ablegen", "Stopp",
        "Zustimmungen", "Aufzeichnen", "fehlt", "KI-Bedienung", "zugestimmt", "In der Tobrinel-App zustimmen",
        "3 Elemente warten", "1 Element fehlgeschlagen", "Daten werden gespeichert und übertragen, sobald die Verbindung wieder steht.",
        "api.tobrinel.app", "Büro-PC"]) {
        expect(body.includes(t), `missing "${t}"`);
      }
      expect(!(await fake.getByRole("button", { name: "Pause" }).count()), "a waiting run offers Pause");
      await shot(fake, "status-offline-checkpoint.png");

      await fake.getByRole("button", { name: "Ändern" }).click();
      await fake.waitForSelector("li .program");
      // Saving for longer than 600 ms shows the quiet line.
      await fake.getByText("Wird gespeichert…").waitFor();
      expect(await fake.locator("li .program input").nth(1).isChecked(), "the chosen program is ticked");
      expect(!(await fake.locator("li .program input").nth(0).isChecked()), "an unchosen program is ticked");
      await fake.getByPlaceholder("Programm suchen").fill("  WORD ");
      await waitFor("the search", async () => (await fake.locator("li .program").count()) === 1);
      await fake.getByPlaceholder("Programm suchen").fill("");
      await shot(fake, "picker-list.png");
      await fake.getByRole("tab", { name: /Ordner/ }).click();
      const folder = fake.locator("li.folder");
      expect((await folder.locator(".last").innerText()) === "Belege 2026", "the folder's last name");
      await shot(fake, "picker-folders-windows.png");
      await fake.getByRole("tab", { name: /Programme/ }).click();
      await fake.getByPlaceholder("Programm suchen").fill("xyz");
      await fake.getByText("Kein Programm gefunden.").waitFor();
      await fake.getByPlaceholder("Programm suchen").fill("");

      await show({ ...base, setup: { ...base.setup, saving: false, error: "load_failed" } });
      await fake.getByText("Keine Verbindung: Die Auswahl kann gerade nicht geändert werden.").waitFor();
      expect(await fake.getByPlaceholder("Programm suchen").isDisabled(), "read-only while the selection is not loaded");
      await shot(fake, "picker-load-failed.png");
      await show({ ...base, setup: { ...base.setup, saving: false, error: "save_failed" } });
      await fake.getByText("Nicht gespeichert, wird beim nächsten Ändern erneut gesendet.").waitFor();

      // The engine going back to pairing leaves the picker by itself.
      await show({ ...base, engine: { state: "pairing", server_url: base.engine.server_url, pending: 0, failed: 0 }, run: { phase: "idle" } });
      await fake.getByText("Code wird angefordert…").waitFor();
      await shot(fake, "pairing-waiting.png");
    } finally {
      await fakeContext.close();
    }
  });

  await check("measurements: bundle size and time to first render", async () => {
    if (args.dist) {
      const files = readdirSync(join(args.dist, "assets")).map((f) => join(args.dist, "assets", f));
      let raw = 0;
      let gz = 0;
      for (const f of files) {
        const b = readFileSync(f);
        raw += b.length;
        gz += gzipSync(b, { level: 9 }).length;
      }
      notes.push(`bundle (JS + CSS): ${raw} bytes, ${gz} bytes gzip`);
    }
    const times = [];
    const frames = [];
    for (let i = 0; i < 5; i++) {
      await page.goto(origin + "/");
      times.push(await waitFor("the first view", () => page.evaluate(() => window.__tobrinelShown)));
      frames.push(await waitFor("the first frame", () => page.evaluate(() => window.__tobrinelFirstRender)));
    }
    const median = (xs) => [...xs].sort((a, b) => a - b)[2].toFixed(0);
    notes.push(`first frame of the page (navigation start to first frame): median ${median(frames)} ms`);
    notes.push(`first render with state (navigation start to view shown): median ${median(times)} ms, ` +
      `min ${Math.min(...times).toFixed(0)} ms, max ${Math.max(...times).toFixed(0)} ms`);
  });
} finally {
  await browser.close().catch(() => {});
  await agent.stop();
  await devserver.stop();
  rmSync(work, { recursive: true, force: true });
}
for (const n of notes) console.log(n);
writeFileSync(join(args.out, "measurements.txt"), notes.join("\n") + "\n");
console.log(`browser ui: ${counts.passed} passed, ${counts.failed} failed`);
process.exit(counts.failed === 0 ? 0 : 1);
