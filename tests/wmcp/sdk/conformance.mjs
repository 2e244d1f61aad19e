// Conformance of windows-mcp.exe with the official MCP TypeScript SDK: the SDK's client starts
// the helper under Wine over stdio, as the agent does, and checks initialize, the tool list, a
// call of every tool, an unknown tool and bad arguments.
//
//   node conformance.mjs PATH/TO/windows-mcp.exe
//
// Needs a running Wine environment (WINEPREFIX, DISPLAY), as scripts/test provides. Prints one
// line per check and ends with "N passed, N failed"; exits non-zero on any failure.
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const exe = process.argv[2];
if (!exe) {
  console.error("usage: node conformance.mjs PATH/TO/windows-mcp.exe");
  process.exit(2);
}
const allTools = ["Snapshot", "Screenshot", "Click", "Type", "Scroll", "Shortcut", "Move"];
const state = mkdtempSync(join(tmpdir(), "wmcp-sdk-"));
writeFileSync(join(state, "config.toml"), "");

async function connect(tools) {
  const transport = new StdioClientTransport({
    command: "wine",
    args: [exe, "serve", "--transport", "stdio", "--config", join(state, "config.toml")],
    cwd: state,
    env: { ...process.env, WINDOWS_MCP_TOOLS: tools.join(","), WINDOWS_MCP_TYPE_INTERVAL_MS: "1" },
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr?.on("data", (d) => (stderr += d));
  const client = new Client({ name: "tobrinel-conformance", version: "1" });
  await client.connect(transport, { timeout: 120000 });
  return { client, stderr: () => stderr };
}

const text = (r) => r.content.filter((c) => c.type === "text").map((c) => c.text).join("\n");

let passed = 0;
let failed = 0;
async function check(name, fn) {
  try {
    await fn();
    passed++;
    console.log(`ok   ${name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${e?.stack ?? e}`);
  }
}

const opts = { timeout: 60000 };
let helper;
await check("initialize names a Tobrinel build", async () => {
  helper = await connect(allTools);
  const info = helper.client.getServerVersion();
  assert.equal(info.name, "windows-mcp");
  assert.match(info.version, /\+tobrinel\./);
  assert.ok(helper.client.getServerCapabilities()?.tools);
});

if (helper) {
  const { client } = helper;
  await check("lists exactly the seven tools with object schemas", async () => {
    const { tools } = await client.listTools(undefined, opts);
    assert.deepEqual(tools.map((t) => t.name).sort(), [...allTools].sort());
    for (const t of tools) assert.equal(t.inputSchema.type, "object", t.name);
  });

  const ok = async (name, args) => {
    const r = await client.callTool({ name, arguments: args }, undefined, opts);
    assert.ok(!r.isError, `${name}: ${text(r)}`);
    return r;
  };
  await check("Move", () => ok("Move", { loc: [20, 30] }));
  await check("Click", () => ok("Click", { loc: [20, 30], button: "left", clicks: 1 }));
  await check("Type", () => ok("Type", { text: "Gr\u00fc\u00dfe \u{1F44B}\n" }));
  await check("Scroll", () =>
    ok("Scroll", { loc: [20, 30], type: "horizontal", direction: "left", wheel_times: 2 }),
  );
  await check("Shortcut", () => ok("Shortcut", { shortcut: "shift" }));
  await check("Screenshot gives a PNG and the size and display lines", async () => {
    const r = await ok("Screenshot", {});
    const image = r.content.find((c) => c.type === "image");
    assert.equal(image?.mimeType, "image/png");
    assert.equal(Buffer.from(image.data, "base64").subarray(1, 4).toString(), "PNG");
    const t = text(r);
    assert.match(t, /Screenshot (?:Original )?Size: \((\d+),(\d+)\)/);
    const displays = t.slice(t.indexOf("Visible Displays:"));
    assert.ok(t.includes("Visible Displays:"));
    assert.ok([...displays.matchAll(/\((-?\d+),(-?\d+),(-?\d+),(-?\d+)\)/g)].length >= 1, t);
  });
  await check("Screenshot of a region", async () => {
    const r = await ok("Screenshot", { region: [0, 0, 16, 9] });
    assert.match(text(r), /^Screenshot Size: \(16,9\)$/m);
  });
  await check("Snapshot describes the desktop", async () => {
    const r = await ok("Snapshot", { use_vision: false });
    assert.match(text(r), /Foreground Window: /);
    assert.match(text(r), /Open Windows:/);
  });
  await check("bad arguments are an error result beginning with Error: ", async () => {
    for (const [name, args] of [
      ["Click", { loc: "here" }],
      ["Scroll", { loc: [1, 2], direction: "sideways" }],
      ["Shortcut", { shortcut: "ctrl+nokey" }],
      ["Type", {}],
    ]) {
      const r = await client.callTool({ name, arguments: args }, undefined, opts);
      assert.equal(r.isError, true, name);
      assert.match(text(r), /^Error: /, name);
    }
  });
  await check("an unknown tool is refused", async () => {
    let refused;
    try {
      const r = await client.callTool({ name: "Wait", arguments: {} }, undefined, opts);
      refused = r.isError ? text(r) : undefined;
    } catch (e) {
      refused = String(e?.message ?? e);
    }
    assert.match(refused ?? "", /Unknown tool/);
  });
  await client.close();
}

await check("WINDOWS_MCP_TOOLS limits the tools offered", async () => {
  const { client } = await connect(["Click", "Type"]);
  try {
    const { tools } = await client.listTools(undefined, opts);
    assert.deepEqual(tools.map((t) => t.name), ["Click", "Type"]);
  } finally {
    await client.close();
  }
});

rmSync(state, { recursive: true, force: true });
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
