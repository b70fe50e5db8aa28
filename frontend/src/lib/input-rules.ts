// Window-wide input rules: the web view's own menu, shortcuts and zoom never act; the page's
// handlers still see every event and give the keys and the wheel their own meaning.

const CTRL_CODES = new Set([
  "KeyA",
  "KeyF",
  "KeyG",
  "KeyP",
  "KeyR",
  "KeyS",
  "KeyO",
  "KeyU",
  "KeyJ",
  "KeyL",
  "Equal",
  "Minus",
  "Digit0",
  "NumpadAdd",
  "NumpadSubtract",
  "Numpad0",
]);
const PLAIN_CODES = new Set(["F3", "F5", "F7"]);
const ALT_CODES = new Set(["ArrowLeft", "ArrowRight"]);

type KeyInfo = Pick<KeyboardEvent, "code" | "ctrlKey" | "metaKey" | "altKey">;

/** Whether the web view's default action of this key press is cancelled. */
export function keyDefaultBlocked(e: KeyInfo): boolean {
  if ((e.ctrlKey || e.metaKey) && CTRL_CODES.has(e.code)) return true;
  if (PLAIN_CODES.has(e.code)) return true;
  return e.altKey && ALT_CODES.has(e.code);
}

/**
 * Installs the three rules on the window; returns their removal. Capturing listeners, so an
 * element that stops an event's propagation cannot let the default through.
 */
export function installInputRules(win: Window): () => void {
  const onContextMenu = (e: Event) => e.preventDefault();
  const onKey = (e: KeyboardEvent) => {
    if (keyDefaultBlocked(e)) e.preventDefault();
  };
  const onWheel = (e: WheelEvent) => {
    if (e.ctrlKey) e.preventDefault();
  };
  win.addEventListener("contextmenu", onContextMenu, { capture: true });
  win.addEventListener("keydown", onKey, { capture: true });
  win.addEventListener("wheel", onWheel, { capture: true, passive: false });
  return () => {
    win.removeEventListener("contextmenu", onContextMenu, { capture: true });
    win.removeEventListener("keydown", onKey, { capture: true });
    win.removeEventListener("wheel", onWheel, { capture: true });
  };
}
