// What the browser tests share: their command line, the checks they count, the waits that poll a
// condition until a deadline, and the processes whose output they read.
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";

// "--name value" pairs; exits with 2 when one of `required` is missing.
export function parseArgs(script, required) {
  const args = Object.fromEntries(
    process.argv.slice(2).reduce((acc, a, i, all) => (a.startsWith("--") ? [...acc, [a.slice(2), all[i + 1]]] : acc), []),
  );
  for (const need of required) {
    if (!args[need]) {
      console.error(`${script}: --${need} is required`);
      process.exit(2);
    }
  }
  return args;
}

export const counts = { passed: 0, failed: 0 };
let deadline = 60_000;
// How long a wait may take unless it says otherwise.
export function setDeadline(ms) {
  deadline = ms;
}

// Runs one named check and counts it; a failure prints its stack and the run goes on.
export async function check(name, fn) {
  const t0 = Date.now();
  try {
    await fn();
    counts.passed++;
    console.log(`ok   ${name} (${Date.now() - t0} ms)`);
  } catch (e) {
    counts.failed++;
    console.log(`FAIL ${name}: ${e && e.stack ? e.stack : e}`);
  }
}

export function expect(cond, what) {
  if (!cond) throw new Error(what);
}

// Polls `fn` every 100 ms until it returns something true, which it returns; errors thrown on the
// way count as "not yet" and the last one is named if time runs out.
export async function waitFor(what, fn, ms = deadline) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}${last ? ` (last error: ${last})` : ""}`);
}

// A process whose output is collected (and written to OUT_DIR/LOG_NAME when it ends);
// `line(re)` waits for output that matches, `stop()` interrupts it and waits for its end.
export function start(outDir, cmd, argv, env, logName) {
  const p = spawn(cmd, argv, { env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  p.stdout.on("data", (d) => (out += d));
  p.stderr.on("data", (d) => (out += d));
  p.on("exit", () => writeFileSync(join(outDir, logName), out));
  return {
    proc: p,
    output: () => out,
    line: (re) => waitFor(`${logName}: ${re}`, () => out.match(re)),
    stop: () =>
      new Promise((resolve) => {
        if (p.exitCode !== null) return resolve();
        p.on("exit", resolve);
        p.kill("SIGINT");
        setTimeout(() => p.kill("SIGKILL"), 20_000).unref();
      }),
  };
}
