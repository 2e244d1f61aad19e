// What the browser tests share: their command line, the checks they count, the waits that poll a
// condition until a deadline, the processes whose output they read, HTTP calls and the devserver.
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { request } from "node:http";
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

// One HTTP request; the body goes as it is when it is a Buffer or a string, as JSON otherwise.
// The Host header is the URL's unless `headers` names one. Resolves to status, headers and text.
export function http(method, url, { headers = {}, body } = {}) {
  const bytes = body === undefined ? undefined
    : Buffer.isBuffer(body) ? body : Buffer.from(typeof body === "string" ? body : JSON.stringify(body));
  if (bytes) headers = { ...headers, "Content-Length": bytes.length };
  return new Promise((resolve, reject) => {
    const req = request(url, { method, headers, setHost: !("Host" in headers) }, (res) => {
      let data = "";
      res.on("data", (d) => (data += d));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on("error", reject);
    if (bytes) req.write(bytes);
    req.end();
  });
}

// JSON calls to `base` with `headers`: the answer's JSON (null when empty), or an error naming
// the call and its status.
export function jsonCaller(base, headers = {}) {
  return async (method, path, body) => {
    const r = await http(method, base + path, { headers, body });
    if (r.status >= 300) throw new Error(`${method} ${path}: ${r.status} ${r.body}`);
    return r.body ? JSON.parse(r.body) : null;
  };
}

// The devserver on a free port with its state in `state`, giving claimed devices `claimConfig`;
// `start` is the script's process starter. Resolves to the process, its address and its admin
// calls.
export async function startDevserver(start, exe, state, claimConfig, logName = "devserver.log") {
  const devserver = start(
    exe,
    ["--listen", "127.0.0.1:0", "--state", state, "--poll-interval", "1",
      "--claim-config", JSON.stringify(claimConfig), "--log-level", "warn"],
    process.env,
    logName,
  );
  const server = (await devserver.line(/listening on (\S+)/))[1].replace(/\/$/, "");
  return { devserver, server, admin: jsonCaller(server) };
}

