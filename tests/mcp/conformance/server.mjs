// The peer of the client conformance test: an MCP server over stdio written with the protocol's
// reference SDK. It pages its tool list, answers with text, image and error results, sends the
// client a notification and requests of its own during a call, and reports what it saw of
// cancellation.
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import {
  CallToolRequestSchema,
  ListToolsRequestSchema,
  McpError,
  ErrorCode,
} from "@modelcontextprotocol/sdk/types.js";

const schema = { type: "object", properties: {} };
const pages = [
  [
    { name: "Echo", description: "echoes its arguments", inputSchema: schema },
    { name: "Picture", description: "one image and a text", inputSchema: schema },
  ],
  [
    { name: "Fail", description: "a failed call", inputSchema: schema },
    { name: "Chatty", description: "talks back to the client", inputSchema: schema },
    { name: "Slow", description: "waits until it is cancelled", inputSchema: schema },
    { name: "Cancelled", description: "what Slow saw", inputSchema: schema },
  ],
];

let slowCancelled = "no";
// Settles when Slow has seen its cancellation. Messages that arrive together are handed to their
// handlers in one go, so Cancelled may run before Slow has noticed.
let slowSeen;
const slowDone = new Promise((resolve) => (slowSeen = resolve));

const server = new Server(
  { name: "reference-server", version: "9.9.9" },
  { capabilities: { tools: {}, logging: {} } },
);

server.setRequestHandler(ListToolsRequestSchema, async (request) => {
  const cursor = request.params?.cursor;
  const page = cursor === undefined ? 0 : Number(cursor);
  if (!(page >= 0 && page < pages.length)) {
    throw new McpError(ErrorCode.InvalidParams, "bad cursor");
  }
  const result = { tools: pages[page] };
  if (page + 1 < pages.length) result.nextCursor = String(page + 1);
  return result;
});

server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
  const args = request.params.arguments ?? {};
  switch (request.params.name) {
    case "Echo":
      return { content: [{ type: "text", text: JSON.stringify(args) }] };
    case "Picture":
      return {
        content: [
          { type: "image", data: Buffer.from([137, 80, 78, 71]).toString("base64"), mimeType: "image/png" },
          { type: "text", text: "Screenshot Size: (4,1)" },
        ],
      };
    case "Fail":
      return { content: [{ type: "text", text: "it did not work" }], isError: true };
    case "Chatty": {
      await server.sendLoggingMessage({ level: "info", data: "working" });
      await server.ping();
      let roots;
      try {
        await server.listRoots();
        roots = "answered";
      } catch (e) {
        roots = `refused ${e.code}`;
      }
      return { content: [{ type: "text", text: `ping ok, roots ${roots}` }] };
    }
    case "Slow":
      // The cancellation may have arrived before this handler runs.
      await new Promise((resolve) => {
        if (extra.signal.aborted) resolve();
        extra.signal.addEventListener("abort", resolve);
      });
      slowCancelled = "yes";
      slowSeen();
      return { content: [{ type: "text", text: "too late" }] };
    case "Cancelled":
      // The fallback timer must not keep the process alive once its input has ended.
      await Promise.race([slowDone, new Promise((resolve) => setTimeout(resolve, 10000).unref())]);
      return { content: [{ type: "text", text: slowCancelled }] };
    default:
      throw new McpError(ErrorCode.InvalidParams, `Unknown tool: ${request.params.name}`);
  }
});

await server.connect(new StdioServerTransport());
