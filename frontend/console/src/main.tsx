// The console: a header with the device, the views as tabs ("#/devices", "#/config", ...) and
// the data they show, fetched again whenever the events socket reports a change.
import { render } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { api, ApiError, watchRevision } from "./api";
import type { Delivered, DeviceSummary, Outgoing, UploadInfo, Obj } from "./logic";
import {
  ConfigView,
  DevicesView,
  FilesView,
  RecordingsView,
  RunsView,
  SetupView,
  type Data,
  type PairingRow,
  type ViewProps,
} from "./views";
import "./style.css";

const views: [string, string, (p: ViewProps) => preact.JSX.Element][] = [
  ["devices", "Devices", DevicesView],
  ["config", "Configuration", ConfigView],
  ["setup", "Setup", SetupView],
  ["runs", "Runs", RunsView],
  ["recordings", "Recordings", RecordingsView],
  ["files", "Files", FilesView],
];

const empty: Data = { devices: [], pairings: [], detail: null, messages: [], outgoing: [], uploads: [] };

function viewOf(hash: string): string {
  const v = hash.replace(/^#\/?/, "");
  return views.some(([id]) => id === v) ? v : "devices";
}

function App() {
  const [view, setView] = useState(viewOf(location.hash));
  const [data, setData] = useState<Data>(empty);
  const [chosen, setChosen] = useState(() => localStorage.getItem("tobrinel.console.device") ?? "");
  const [live, setLive] = useState(false);
  const [problem, setProblem] = useState("");
  const [loaded, setLoaded] = useState(false);
  // One fetch at a time; a change announced meanwhile fetches once more afterwards.
  const loop = useRef({ running: false, again: false, device: chosen });
  loop.current.device = chosen;

  const refresh = async () => {
    const l = loop.current;
    if (l.running) {
      l.again = true;
      return;
    }
    l.running = true;
    try {
      do {
        l.again = false;
        const [overview, pairings] = await Promise.all([
          api<{ devices: DeviceSummary[] }>("GET", "/admin/"),
          api<{ pairings: PairingRow[] }>("GET", "/admin/pairings"),
        ]);
        const devices = overview.devices;
        let id = l.device;
        if (!devices.some((d) => d.device_id === id)) {
          id = (devices.find((d) => d.state === "active") ?? devices[0])?.device_id ?? "";
        }
        let next: Data = { ...empty, devices, pairings: pairings.pairings };
        if (id) {
          const base = `/admin/devices/${id}`;
          const [detail, messages, outgoing, uploads] = await Promise.all([
            api<Obj>("GET", base),
            api<{ messages: Delivered[] }>("GET", `${base}/messages`),
            api<{ messages: Outgoing[] }>("GET", `${base}/outgoing`),
            api<{ uploads: UploadInfo[] }>("GET", `${base}/uploads`),
          ]);
          next = { ...next, detail, messages: messages.messages, outgoing: outgoing.messages, uploads: uploads.uploads };
        }
        if (id !== l.device) setChosen(id);
        setData(next);
        setProblem("");
        setLoaded(true);
      } while (l.again);
    } catch (e) {
      setProblem(
        e instanceof ApiError && e.status === 401
          ? "This devserver has an admin token: open the console once as /?admin_token=TOKEN."
          : `The devserver did not answer: ${(e as Error).message}`,
      );
    } finally {
      l.running = false;
    }
  };

  useEffect(() => {
    const onHash = () => setView(viewOf(location.hash));
    addEventListener("hashchange", onHash);
    const stop = watchRevision(() => void refresh(), setLive);
    // Whether a polling device is still there is a matter of time, not of a change.
    const timer = setInterval(() => void refresh(), 15000);
    return () => {
      removeEventListener("hashchange", onHash);
      stop();
      clearInterval(timer);
    };
  }, []);
  useEffect(() => {
    if (chosen) localStorage.setItem("tobrinel.console.device", chosen);
    void refresh();
  }, [chosen]);

  const device = data.devices.find((d) => d.device_id === chosen);
  const View = views.find(([id]) => id === view)![2];
  return (
    <div class="page" data-loaded={loaded ? "yes" : "no"}>
      <header>
        <img class="logo" src="/console/logo.svg" alt="" />
        <b>Devserver console</b>
        <nav>
          {views.map(([id, label]) => (
            <a href={`#/${id}`} class={id === view ? "active" : ""} data-testid={`nav-${id}`}>
              {label}
            </a>
          ))}
        </nav>
        <span class="grow" />
        {data.devices.length > 0 && (
          <select
            data-testid="device-select"
            value={chosen}
            onChange={(e) => setChosen((e.target as HTMLSelectElement).value)}
          >
            {data.devices.map((d) => (
              <option value={d.device_id}>
                {d.name} ({d.device_id})
              </option>
            ))}
          </select>
        )}
        <span class={`live ${live ? "on" : "off"}`} data-testid="live">
          {live ? "live" : "reconnecting…"}
        </span>
      </header>
      {problem && <p class="error banner">{problem}</p>}
      <main data-testid={`view-${view}`}>
        {/* Each device gets fresh views: nothing typed for one is sent to another. The device
            list serves them all (and keeps its claim message when the new device is chosen). */}
        <View key={view === "devices" ? view : `${view}:${chosen}`} data={data} device={device} refresh={() => void refresh()} />
      </main>
    </div>
  );
}

render(<App />, document.getElementById("root")!);
