// The devserver's console in a real browser (Debian's chromium, headless) against the real
// devserver and the real Linux agent: claiming by code, the configuration form with the agent's
// window following it, a slow run with its steps and "Cancel", a synced file with its SHA-256,
// and the lock that keeps other pages off the admin API. Each view is captured as a PNG into the
// report folder.
//
//   node tests/console.mjs --agent build/linux-debug/src/app/tobrinel-desktop \
//     --devserver build/linux-debug/tools/devserver/tobrinel-devserver --out build/linux-debug/console-report
//
// The last line is "browser console: N passed, N failed". Nothing waits a fixed time: every wait
// polls a condition until a generous deadline.
import { createHash } from "node:crypto";
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import {
  check, counts, expect, http, jsonCaller, parseArgs, setDeadline, start as startProcess, startDevserver, waitFor,
} from "./harness.mjs";

const args = parseArgs("console.mjs", ["agent", "devserver", "out"]);
const chromiumPath = args.chromium || process.env.TOBRINEL_CHROMIUM || "/usr/bin/chromium";
const DEADLINE = 60_000;
setDeadline(DEADLINE);
mkdirSync(args.out, { recursive: true });
const work = mkdtempSync(join(tmpdir(), "tobrinel-console-"));

const start = (cmd, argv, env, logName) => startProcess(args.out, cmd, argv, env, logName);

// ---- the devserver and the agent ----

const demo = join(work, "Belege");
mkdirSync(demo);
const fileText = "Rechnung 2026-0042\nBetrag: 118,00 EUR\n";
writeFileSync(join(demo, "Rechnung.txt"), fileText);
const fileSha = createHash("sha256").update(fileText).digest("hex");
const claimConfig = {
  capabilities: ["sync", "execute"],
  execute: { consent: { granted_at: "now" } },
  // Soon a first heartbeat for the device list.
  heartbeat_interval_seconds: 5,
  sync: { scopes: [{ id: "belege", path: demo }] },
};
const { devserver, server, admin } = await startDevserver(start, args.devserver, join(work, "devserver.json"), claimConfig);
const agent = start(
  args.agent,
  ["--sync-folder", demo],
  { ...process.env, LOCALAPPDATA: join(work, "appdata"), TOBRINEL_SERVER_URL: server, TOBRINEL_SIMULATE_EXECUTION: "1" },
  "agent.log",
);
const windowURL = (await agent.line(/Fenster: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64})/))[1];

// Another page on this machine, for the lock: it tries to drive the admin API from its origin.
const foreign = createServer((req, res) => {
  res.setHeader("Content-Type", "text/html");
  res.end(`<!doctype html><script>
    window.attempts = Promise.all([
      fetch(${JSON.stringify(server)} + "/admin/reset", { method: "POST", mode: "no-cors" }).then(() => "sent", (e) => "error " + e),
      new Promise((r) => { const ws = new WebSocket(${JSON.stringify(server.replace("http", "ws"))} + "/admin/events");
        ws.onopen = () => r("open"); ws.onerror = () => r("refused"); }),
    ]);
  </script>`);
});
await new Promise((r) => foreign.listen(0, "127.0.0.1", r));
const foreignURL = `http://127.0.0.1:${foreign.address().port}/`;

const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"] });
const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: "de-DE" });
const page = await context.newPage();
const shot = async (name) => {
  await page.bringToFront();
  // From the top, so that the sticky header sits where a person sees it.
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: join(args.out, name), fullPage: true });
};
const view = async (name) => {
  await page.goto(`${server}/#/${name}`);
  await page.waitForSelector(`[data-testid=view-${name}]`);
  await page.waitForSelector(".page[data-loaded=yes]");
};

let device = "";
try {
  await check("the console claims the agent's code and lists the device live", async () => {
    await view("devices");
    await waitFor("the live badge", async () => (await page.getByTestId("live").innerText()) === "live");
    // The code the agent shows in its window appears in the console by itself.
    const pending = await waitFor("a pending pairing", async () =>
      (await admin("GET", "/admin/pairings")).pairings.find((p) => p.status === "pending"));
    await page.locator("[data-testid=pairing-row]", { hasText: pending.code }).waitFor();
    await page.getByTestId("claim-code").fill(pending.code.toLowerCase().replace("-", ""));
    await page.getByTestId("claim-button").click();
    await page.getByTestId("claim-result").waitFor();
    const devices = (await admin("GET", "/admin/devices")).devices;
    expect(devices.length === 1, `${devices.length} devices`);
    device = devices[0].device_id;
    const row = page.locator(`[data-testid=device-row][data-device=${device}]`);
    await waitFor("the WebSocket connection", async () => (await row.getByTestId("connection").innerText()) === "WebSocket");
    const text = await row.innerText();
    expect(text.includes("linux"), `no platform in ${text}`);
    await waitFor("a heartbeat", async () => (await row.getByTestId("heartbeat").innerText()) !== "–");
    await shot("devices.png");
  });

  await check("the configuration form changes the device and the agent's window follows", async () => {
    expect(device, "no device");
    const win = await context.newPage();
    await win.setViewportSize({ width: 440, height: 640 });
    await win.goto(windowURL);
    await win.waitForSelector("[data-testid=status]");
    await view("config");
    const before = await admin("GET", `/admin/devices/${device}/config`);
    const etag = before.etag;
    const form = page.getByTestId("config-form");
    await form.getByTestId("device-name").fill("Demo-PC");
    await page.getByTestId("heartbeat-interval").fill("45");
    await page.getByTestId("onboarding-step").selectOption("test");
    await page.getByTestId("onboarding-number").fill("5");
    await page.getByTestId("onboarding-total").fill("6");
    await page.getByTestId("cap-record").check();
    await page.getByTestId("record-consent").check();
    await page.getByTestId("record-allowlist").fill("notepad.exe\nexcel.exe");
    await page.getByTestId("config-save").click();
    await page.getByTestId("config-note").waitFor();
    const after = await admin("GET", `/admin/devices/${device}/config`);
    expect(after.etag !== etag, "the ETag did not change");
    const c = after.config;
    expect(c.device_name === "Demo-PC" && c.heartbeat_interval_seconds === 45, JSON.stringify(c));
    expect(JSON.stringify(c.record.app_allowlist) === '["notepad.exe","excel.exe"]', JSON.stringify(c.record));
    expect(typeof c.record.consent.granted_at === "string" && c.record.consent.granted_at !== "now", "consent time");
    // The consent given at the claim keeps its time.
    expect(c.execute.consent.granted_at === before.config.execute.consent.granted_at, "the execution consent changed");
    const changed = (await admin("GET", `/admin/devices/${device}/outgoing`)).messages.filter(
      (m) => m.message?.type === "config.changed" && m.message.etag === after.etag);
    expect(changed.length === 1, `config.changed sent ${changed.length} times`);
    // The agent picks the change up and its window shows it.
    await waitFor("the onboarding step in the agent's window", async () =>
      (await win.locator("body").innerText()).includes("Einrichtung: Schritt 5 von 6 – Testen"));
    await waitFor("the new name in the agent's window", async () =>
      (await win.getByTestId("device-name").innerText()).trim() === "Demo-PC");
    await win.close();
    await shot("config.png");
  });

  await check("the setup view shows the programs and folders as they change", async () => {
    await view("setup");
    // The user's choice changes while the view is open (here through the admin API, as the app
    // would); the view follows without a reload.
    await admin("PUT", `/admin/devices/${device}/setup`, {
      folders: [demo, "/home/anna/Berichte"],
      programs: [{ exe: "notepad.exe", name: "Editor", id: "0123456789abcdef", window_processes: ["notepad.exe"] }],
    });
    await waitFor("the folders", async () => {
      const t = await page.getByTestId("setup-folders").innerText();
      return t.includes(demo) && t.includes("/home/anna/Berichte");
    });
    expect((await page.getByTestId("setup-programs").innerText()).includes("notepad.exe"), "no program");
    await shot("setup.png");
  });

  await check("a slow example batch shows its steps live and Cancel ends it", async () => {
    await view("runs");
    await page.getByRole("button", { name: "Slow batch with waits" }).click();
    const sent = JSON.parse(await page.getByTestId("run-json").inputValue());
    await page.getByTestId("run-send").click();
    const run = page.locator(`[data-testid=run][data-run="${sent.run_id}"]`);
    await run.waitFor();
    await waitFor("the first step", async () => (await run.getByTestId("step").count()) >= 1);
    expect((await run.getByTestId("run-status").innerText()) === "running", "not running");
    await run.getByTestId("run-cancel").click();
    await waitFor("the run stopped", async () => (await run.getByTestId("run-status").innerText()) === "stopped");
    const states = (await admin("GET", `/admin/devices/${device}/messages?type=run.state`)).messages.map((m) => m.message);
    expect(states.some((s) => s.run_id === sent.run_id && s.state === "stopped" && s.by === "server"), JSON.stringify(states));
    // The cancel cut the batch short: the remaining waits were not carried out.
    const done = await run.locator("[data-testid=step] td.ok").count();
    expect(done >= 1 && done < sent.actions.length, `${done} of ${sent.actions.length} steps ran`);
    await shot("runs.png");
  });

  await check("a recording can be requested and shows what the device answered", async () => {
    await view("recordings");
    await page.getByRole("button", { name: "Start" }).click();
    await page.getByTestId("recording").first().waitFor();
    const out = (await admin("GET", `/admin/devices/${device}/outgoing`)).messages.map((m) => m.message);
    const start = out.find((m) => m?.type === "recording.start");
    expect(start && start.title === "Demo" && start.max_duration_seconds === 300, JSON.stringify(start));
    await shot("recordings.png");
  });

  await check("a synced file is listed with its SHA-256", async () => {
    await view("files");
    const row = page.locator("[data-testid=file-row]", { hasText: "belege/Rechnung.txt" });
    await waitFor("the synced file", async () => (await row.count()) === 1 && (await row.innerText()).includes("completed"));
    expect((await row.getByTestId("file-sha").innerText()).trim() === fileSha, "wrong SHA-256");
    await shot("files.png");
  });

  await check("a recording's events arrive as a timeline with texts withheld and screenshots", async () => {
    // The Linux agent has no recorder: a second device plays a Windows agent through the device
    // API, with a real PNG as the screenshot of its first event.
    const started = await admin("POST", "/v1/device/pairings/", {
      agent_version: "0.2.0-rc.2", capabilities: ["sync", "execute", "record"], hostname: "Test-PC",
      os_user: "anna", platform: "windows", public_key: "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
    });
    const claimed = await admin("POST", "/admin/pairings/claim", { code: started.code });
    const creds = JSON.parse((await http("GET", `${server}/v1/device/pairings/${started.pairing_id}/`,
      { headers: { Authorization: `Bearer ${started.poll_secret}` } })).body);
    const auth = { Authorization: `Bearer ${creds.token}`, "Content-Type": "application/json" };
    const asDevice = jsonCaller(server, auth);
    const png = await page.screenshot({ clip: { x: 0, y: 0, width: 320, height: 48 } });
    const key = "recording:rec-test:shot:1";
    const up = await asDevice("POST", "/v1/device/uploads/", {
      content_type: "image/png", filename: "shot-1.png", idempotency_key: key, purpose: "recording",
      sha256: createHash("sha256").update(png).digest("hex"), size: png.length,
    });
    const part = (await asDevice("POST", `/v1/device/uploads/${up.upload_id}/parts/`, { part_numbers: [1] })).parts[0];
    const put = await http("PUT", part.url, { body: png });
    expect(put.status === 200, `storage: ${put.status}`);
    await asDevice("POST", `/v1/device/uploads/${up.upload_id}/complete/`, { parts: [{ etag: put.headers.etag, part_number: 1 }] });
    await admin("POST", `/admin/devices/${claimed.device_id}/messages`, { type: "recording.start", recording_id: "rec-test", title: "Rechnung erfassen" });
    const ts = "2026-03-01T10:15:30.123Z";
    await asDevice("POST", "/v1/device/messages/", { messages: [
      { type: "recording.state", idempotency_key: "rec-test/started", recording_id: "rec-test", state: "started", by: "server", ts },
      { type: "recording.events", idempotency_key: "rec-test/1", recording_id: "rec-test", events: [
        { seq: 1, ts, kind: "click", x: 120, y: 48, button: "left", clicks: 1,
          window: { process: "notepad.exe", title: "Unbenannt - Editor" }, element: { name: "Datei", control_type: "MenuItem" },
          screenshot: { upload_key: key, width: 320, height: 48, scale: 1 } },
        { seq: 2, ts, kind: "type", text: "Hallo Welt", window: { process: "notepad.exe", title: "Unbenannt - Editor" } },
        { seq: 3, ts, kind: "type", redacted: true, length: 8, window: { process: "notepad.exe", title: "Anmelden" } },
        { seq: 4, ts, kind: "key", combo: "ctrl+s" },
      ] },
    ] });
    await view("recordings");
    await page.getByTestId("device-select").selectOption(claimed.device_id);
    const rec = page.locator("[data-testid=recording]", { hasText: "Rechnung erfassen" });
    await waitFor("four events", async () => (await rec.getByTestId("event").count()) === 4);
    const text = await rec.innerText();
    for (const t of ["Hallo Welt", "(8 characters withheld)", "ctrl+s", "notepad.exe · Unbenannt - Editor", "MenuItem · Datei"]) {
      expect(text.includes(t), `missing "${t}"`);
    }
    await waitFor("the screenshot", () => rec.getByTestId("screenshot").evaluate((img) => img.complete && img.naturalWidth === 320));
    await shot("recording-timeline.png");
    await page.getByTestId("device-select").selectOption(device);
  });

  await check("a page of another origin cannot use the admin API or listen to it", async () => {
    const other = await context.newPage();
    await other.goto(foreignURL);
    const [post, ws] = await other.evaluate(() => window.attempts);
    expect(ws === "refused", `events socket: ${ws}`);
    expect(post === "sent", `no-cors post: ${post}`);
    // The request reached the devserver, which refused it: the device is still there.
    expect((await admin("GET", "/admin/devices")).devices.length === 2, "the reset went through");
    await other.close();
  });
} finally {
  await browser.close().catch(() => {});
  await agent.stop();
  await devserver.stop();
  foreign.close();
  rmSync(work, { recursive: true, force: true });
}

console.log(`browser console: ${counts.passed} passed, ${counts.failed} failed`);
process.exit(counts.failed === 0 ? 0 : 1);
