// The admin API as the console uses it: same-origin calls with JSON bodies, and the events
// socket that says when something changed.

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

export async function api<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
  const res = await fetch(path, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    credentials: "same-origin",
    cache: "no-store",
  });
  const text = await res.text();
  let data: unknown = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = text;
  }
  if (!res.ok) {
    const msg =
      data && typeof data === "object" && "message" in data ? String((data as { message: unknown }).message) : text;
    throw new ApiError(res.status, `${res.status}: ${msg || res.statusText}`);
  }
  return data as T;
}

// Calls `onChange` with the service's revision whenever it grows; reconnects after a lost
// connection (1 s doubling to 10 s) and reports whether it is live.
export function watchRevision(onChange: (revision: number) => void, onLive: (live: boolean) => void): () => void {
  let ws: WebSocket | null = null;
  let stopped = false;
  let delay = 1000;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const open = () => {
    if (stopped) return;
    ws = new WebSocket(`${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/admin/events`);
    ws.onopen = () => {
      delay = 1000;
      onLive(true);
    };
    ws.onmessage = (ev) => {
      try {
        const m = JSON.parse(String(ev.data));
        if (m && typeof m.revision === "number") onChange(m.revision);
      } catch {
        // Nothing but revisions comes here; anything else is ignored.
      }
    };
    ws.onclose = () => {
      onLive(false);
      if (stopped) return;
      timer = setTimeout(open, delay);
      delay = Math.min(delay * 2, 10000);
    };
  };
  open();
  return () => {
    stopped = true;
    clearTimeout(timer);
    ws?.close();
  };
}
