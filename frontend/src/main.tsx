// Picks the view by the address: the run overlay at "#/overlay", the main window otherwise.
import { render } from "preact";
import { MainView, OverlayView } from "./views";
import "./style.css";

const overlay = location.hash === "#/overlay" || location.href.endsWith("#/overlay");
if (overlay) document.documentElement.classList.add("overlay");
render(overlay ? <OverlayView /> : <MainView />, document.getElementById("root")!);
// The time to the first frame with the views in place, for the measurements of the UI tests.
requestAnimationFrame(() => {
  (window as unknown as { __tobrinelFirstRender?: number }).__tobrinelFirstRender = performance.now();
});
