// The one door from the views to the agent. Inside the agent's own window the web view's message
// channel carries calls and events; anywhere else (a browser on the agent's local UI server) calls
// go as POST requests to /api/<Method> and events come over the WebSocket /events. The views see
// only `call`, `subscribe` and `closeWindow`.
import type { State } from "./logic";

type Listener = (s: State) => void;

export interface Bridge {
  call(method: string, ...args: unknown[]): Promise<unknown>;
  subscribe(fn: Listener): () => void;
  closeWindow(): void;
}

interface WebViewChannel {
  postMessage(message: unknown): void;
  addEventListener(type: "message", fn: (ev: { data: unknown }) => void): void;
}

function webViewChannel(): WebViewChannel | undefined {
  const w = window as unknown as { chrome?: { webview?: WebViewChannel } };
  return w.chrome?.webview;
}

// Calls as {"id", "method", "args"}; answers as {"id", "result"} or {"id", "error"}; events as
// {"event", "data"}.
function webViewBridge(ch: WebViewChannel): Bridge {
  let next = 1;
  const waiting = new Map<number, { ok: (v: unknown) => void; fail: (e: Error) => void }>();
  const listeners = new Set<Listener>();
  ch.addEventListener("message", (ev) => {
    const m = ev.data as { id?: number; result?: unknown; error?: string; event?: string; data?: unknown };
    if (!m || typeof m !== "object") return;
    if (typeof m.id === "number") {
      const w = waiting.get(m.id);
      if (!w) return;
      waiting.delete(m.id);
      if (m.error) w.fail(new Error(m.error));
      else w.ok(m.result ?? null);
    } else if (m.event === "state" && m.data) {
      for (const fn of listeners) fn(m.data as State);
    }
  });
  return {
    call(method, ...args) {
      const id = next++;
      return new Promise((ok, fail) => {
        waiting.set(id, { ok, fail });
        ch.postMessage({ id, method, args });
      });
    },
    subscribe(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    closeWindow() {
      ch.postMessage({ window: "close" });
    },
  };
}

function serverBridge(): Bridge {
  const listeners = new Set<Listener>();
  let socket: WebSocket | undefined;
  let retry = 500;

  const connect = () => {
    const proto = location.protocol === "https:" ? "wss:" : "ws:";
    const ws = new WebSocket(`${proto}//${location.host}/events`);
    socket = ws;
    ws.onopen = () => {
      retry = 500;
    };
    ws.onmessage = (ev) => {
      let m: { event?: string; data?: State };
      try {
        m = JSON.parse(String(ev.data));
      } catch {
        return;
      }
      if (m.event === "state" && m.data) for (const fn of listeners) fn(m.data);
    };
    ws.onclose = () => {
      if (socket !== ws) return;
      socket = undefined;
      if (listeners.size === 0) return;
      // The agent restarted or the connection broke: try again, more slowly each time. The
      // server sends the current state on every new connection.
      setTimeout(() => {
        if (!socket && listeners.size > 0) connect();
      }, retry);
      retry = Math.min(retry * 2, 10000);
    };
  };

  return {
    async call(method, ...args) {
      const res = await fetch(`/api/${encodeURIComponent(method)}`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(args),
        credentials: "same-origin",
      });
      let body: { result?: unknown; error?: string } = {};
      try {
        body = await res.json();
      } catch {
        // A refusal without a JSON body.
      }
      if (!res.ok || body.error) throw new Error(body.error || `HTTP ${res.status}`);
      return body.result ?? null;
    },
    subscribe(fn) {
      listeners.add(fn);
      if (!socket) connect();
      return () => {
        listeners.delete(fn);
        if (listeners.size === 0 && socket) {
          const ws = socket;
          socket = undefined;
          ws.close();
        }
      };
    },
    closeWindow() {
      window.close();
    },
  };
}

let bridge: Bridge | undefined;

export function getBridge(): Bridge {
  if (!bridge) {
    const ch = webViewChannel();
    bridge = ch ? webViewBridge(ch) : serverBridge();
  }
  return bridge;
}
