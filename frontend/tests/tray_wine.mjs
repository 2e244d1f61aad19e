// The Windows tray application under Wine, without a web view runtime, end to end: the .exe
// against the devserver, its window in Debian's chromium through the local UI server, and its
// own overlay window on the X display, clicked with xdotool.
//
//   node tests/tray_wine.mjs --agent build/windows-release/src/app/tobrinel-desktop.exe \
//     --devserver build/linux-debug/tools/devserver/tobrinel-devserver --out REPORT_DIR
//
// Needs WINEPREFIX and DISPLAY (scripts/wine-env); the agent runs in a copy of the prefix of its
// own. The last line is "tray wine: N passed, N failed". Nothing waits a fixed time.
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, unlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { check, counts, expect, parseArgs, setDeadline, start as startProcess, startDevserver, waitFor } from "./harness.mjs";

const args = parseArgs("tray_wine.mjs", ["agent", "devserver", "out"]);
if (!process.env.WINEPREFIX || !process.env.DISPLAY) {
  console.error("tray_wine.mjs: WINEPREFIX and DISPLAY must be set (source scripts/wine-env)");
  process.exit(2);
}
const DEADLINE = 90_000;
setDeadline(DEADLINE);
mkdirSync(args.out, { recursive: true });
const work = mkdtempSync(join(tmpdir(), "tobrinel-tray-"));

const start = (cmd, argv, env, logName) => startProcess(args.out, cmd, argv, env, logName);
// A prefix of the agent's own (its credential store is in the registry): programs shared
// through hard links, the registry files copied, since Wine rewrites them.
const prefix = join(work, "wineprefix");
execFileSync("cp", ["-al", process.env.WINEPREFIX, prefix]);
for (const name of readdirSync(prefix)) {
  if (name.endsWith(".reg")) {
    const p = join(prefix, name);
    const tmp = p + ".copy";
    copyFileSync(p, tmp);
    unlinkSync(p);
    copyFileSync(tmp, p);
    unlinkSync(tmp);
  }
}
const wineEnv = { ...process.env, WINEPREFIX: prefix };
// The agent's data starts empty here (unlinking touches nothing of the shared prefix).
{
  const users = join(prefix, "drive_c", "users");
  for (const u of readdirSync(users)) rmSync(join(users, u, "AppData", "Local", "Tobrinel"), { recursive: true, force: true });
}
// The agent's log, read from inside the prefix.
const agentLog = () => {
  const users = join(prefix, "drive_c", "users");
  const user = readdirSync(users).filter((u) => u !== "Public")[0];
  try {
    return readFileSync(join(users, user, "AppData", "Local", "Tobrinel", "Desktop", "logs", "desktop.log"), "utf8");
  } catch {
    return "";
  }
};
const count = (s, what) => s.split(what).length - 1;

const { devserver, server, admin } = await startDevserver(
  start, args.devserver, join(work, "devserver.json"),
  { capabilities: ["sync", "execute"], execute: { consent: { granted_at: "now" } } }, "tray-devserver.log");

// The tray application itself: no --headless.
const agent = start("wine", [args.agent], { ...wineEnv, TOBRINEL_SERVER_URL: server, TOBRINEL_SIMULATE_EXECUTION: "1" }, "tray-agent.log");
const uiURL = (await agent.line(/Fenster: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64})/))[1];

// The overlay: our own window on the X display (Wine maps each top-level window to one).
function overlayWindow() {
  try {
    const id = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Tobrinel Automation$"], { encoding: "utf8" })
      .trim().split("\n")[0];
    if (!id) return null;
    const geo = execFileSync("xdotool", ["getwindowgeometry", "--shell", id], { encoding: "utf8" });
    const v = Object.fromEntries(geo.trim().split("\n").map((l) => l.split("=")));
    return { id, x: Number(v.X), y: Number(v.Y), w: Number(v.WIDTH), h: Number(v.HEIGHT) };
  } catch {
    return null; // xdotool search finds nothing: not shown
  }
}

// The agent's open popup menu: Wine maps it to a window of the agent's X class without a name
// (its other windows are named, and hidden unless shown).
function agentMenu() {
  let ids = [];
  try {
    ids = execFileSync("xdotool", ["search", "--onlyvisible", "--classname", "^tobrinel-desktop\\.exe$"], { encoding: "utf8" })
      .trim().split("\n").filter(Boolean);
  } catch {
    return null; // none visible
  }
  for (const id of ids) {
    try {
      if (execFileSync("xdotool", ["getwindowname", id], { encoding: "utf8" }).trim() === "") return id;
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

const browser = await chromium.launch({
  executablePath: args.chromium || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update"],
});
const page = await (await browser.newContext({ viewport: { width: 440, height: 640 }, locale: "de-DE" })).newPage();
const text = () => page.locator("body").innerText();
let device = "";
try {
  await check("the tray application starts to the tray with its windows hidden", async () => {
    await waitFor("the tray icon", () => agentLog().includes('"tray icon added"'));
    expect(overlayWindow() === null, "the overlay is shown without a run");
  });

  await check("pairing through the window ends in Verbunden", async () => {
    await page.goto(uiURL);
    await page.waitForSelector("[data-testid=pairing-code]", { timeout: DEADLINE });
    const code = (await page.locator("[data-testid=pairing-code]").innerText()).trim();
    device = (await admin("POST", "/admin/pairings/claim", { code })).device_id;
    await page.waitForSelector("[data-testid=status]", { timeout: DEADLINE });
    await waitFor("Verbunden", async () => (await page.getByTestId("badge").innerText()).includes("Verbunden"));
    await page.screenshot({ path: join(args.out, "tray-status.png") });
  });

  await check("the picker lists Wine's Notepad and ticking it saves the setup on the devserver", async () => {
    await page.getByRole("button", { name: /^(Auswählen|Ändern)$/ }).click();
    await page.waitForSelector("[data-testid=picker]");
    const row = await waitFor("Notepad in the list", async () => {
      const r = page.locator("li", { hasText: /notepad/i }).first();
      return (await r.count()) > 0 ? r : null;
    });
    await page.screenshot({ path: join(args.out, "tray-picker.png") });
    await row.click();
    const setup = await waitFor("the saved setup", async () => {
      const s = await admin("GET", `/admin/devices/${device}/setup`);
      return (s.programs || []).some((p) => /notepad/i.test(p.exe)) ? s : null;
    });
    expect(setup.programs.length === 1, `programs ${JSON.stringify(setup.programs)}`);
    await page.getByRole("button", { name: "Fertig" }).click();
  });

  await check("during a run the native overlay is up and its Stopp ends the run, stopped by the user", async () => {
    const actions = Array.from({ length: 60 }, (_, i) => ({ id: `a${i + 1}`, kind: "wait", seconds: 1 }));
    await admin("POST", `/admin/devices/${device}/messages`, { type: "run.batch", run_id: "run-tray", batch_id: "b1", title: "Rechnungen ablegen", actions });
    const o = await waitFor("the overlay", () => overlayWindow());
    expect(o.w === 560 && o.h === 72, `overlay size ${o.w}x${o.h}`);
    await waitFor("the step line in the main window", async () => /Schritt \d+ von 60/.test(await text()));
    // "Stopp" sits at the right end of the card.
    execFileSync("xdotool", ["mousemove", String(o.x + 560 - 16 - 38), String(o.y + 36), "click", "1"]);
    await waitFor("run.state stopped by the user", async () =>
      (await admin("GET", `/admin/devices/${device}/messages?type=run.state`)).messages.some(
        (m) => m.message.state === "stopped" && m.message.by === "user"));
    await waitFor("the overlay hidden", () => overlayWindow() === null);
  });

  await check("a second start shows the running agent's window and ends", async () => {
    const before = count(agentLog(), '"main window shown"');
    execFileSync("wine", [args.agent], { env: { ...wineEnv, TOBRINEL_SERVER_URL: server }, timeout: 60_000 });
    await waitFor("the running agent showing its window", () => count(agentLog(), '"main window shown"') === before + 1);
    const starts = count(agentLog(), '"tobrinel desktop starting"');
    expect(starts === 1, `the second copy started an agent (${starts} starts)\n${agentLog().slice(-3000)}`);
    expect(agent.proc.exitCode === null, "the first copy ended");
  });

  await check("Beenden… in the tray menu and Beenden in the question end the agent in order", async () => {
    // Wine's tray is a window of its own; the agent's icon is its first.
    const tray = execFileSync("xdotool", ["search", "--name", "^Wine System Tray$"], { encoding: "utf8" }).trim().split("\n")[0];
    const geo = Object.fromEntries(
      execFileSync("xdotool", ["getwindowgeometry", "--shell", tray], { encoding: "utf8" }).trim().split("\n").map((l) => l.split("=")));
    const question = () => {
      try {
        return execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Tobrinel beenden\\?$"], { encoding: "utf8" }).trim().split("\n")[0];
      } catch {
        return null;
      }
    };
    // A right-click on a busy tray can go nowhere, and keys sent before the menu is up go to
    // whatever has the focus: each attempt clicks, waits for the menu to be on the screen, and
    // only then picks the last entry ("Beenden…") with the keys. A menu still open after them
    // did not get them: it is closed and the next attempt starts over.
    let dialog = null;
    for (let attempt = 1; !dialog; attempt++) {
      expect(attempt <= 5, "the tray menu did not take the quit entry in 4 attempts");
      execFileSync("xdotool", ["mousemove", String(Number(geo.X) + 10), String(Number(geo.Y) + 10), "click", "3"]);
      const menu = await waitFor("the tray menu", () => agentMenu(), 5_000).catch(() => null);
      if (!menu) {
        console.log(`     the tray menu did not open (attempt ${attempt}); right-click again`);
        continue;
      }
      execFileSync("xdotool", ["key", "Up", "Return"]);
      const closed = await waitFor("the tray menu closed", () => agentMenu() === null, 5_000).catch(() => false);
      if (!closed) {
        console.log(`     the tray menu did not take the keys (attempt ${attempt}); close it and start over`);
        execFileSync("xdotool", ["key", "Escape"]);
        await waitFor("the tray menu closed", () => agentMenu() === null, 5_000).catch(() => {});
        continue;
      }
      dialog = await waitFor("the quit question", question);
    }
    // "Abbrechen" has the focus; the button before it is "Beenden". The question is on the screen
    // (a window not yet mapped cannot take the focus); the focus may still take a moment.
    await waitFor("the quit question focused", () => {
      execFileSync("xdotool", ["windowfocus", "--sync", dialog], { timeout: 5_000, stdio: "ignore" });
      return true;
    });
    execFileSync("xdotool", ["key", "--window", dialog, "shift+Tab"]);
    execFileSync("xdotool", ["key", "--window", dialog, "Return"]);
    await waitFor("the agent to end", () => agent.proc.exitCode !== null, 30_000);
    expect(agent.proc.exitCode === 0, `exit status ${agent.proc.exitCode}`);
    expect(agentLog().includes('"tobrinel desktop stopped"'), "no orderly stop in the log");
  });
} finally {
  // The agent's own log goes with the work folder: a failure keeps a copy beside the report.
  if (counts.failed > 0) {
    try {
      writeFileSync(join(args.out, "desktop.log"), agentLog());
    } catch {}
  }
  await browser.close().catch(() => {});
  execFileSync("wineserver", ["-k"], { env: wineEnv });
  await new Promise((r) => (agent.proc.exitCode !== null ? r() : agent.proc.on("exit", r)));
  devserver.proc.kill("SIGINT");
  await new Promise((r) => (devserver.proc.exitCode !== null ? r() : devserver.proc.on("exit", r)));
  // Wine's last programs may still be writing into the prefix as it goes.
  await waitFor("the work folder removed", () => {
    rmSync(work, { recursive: true, force: true, maxRetries: 3 });
    return true;
  }, 20_000).catch(() => {});
}
console.log(`tray wine: ${counts.passed} passed, ${counts.failed} failed`);
process.exit(counts.failed === 0 ? 0 : 1);
