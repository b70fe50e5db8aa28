// What the page does once its view is up: the first commands, the window-wide rules and
// listeners, and the subscription to file drags.

import { onFileDrag, type FileDragEvent } from "./bridge";
import { call } from "./commands";
import { frames } from "./frames.svelte";
import { installInputRules } from "./input-rules";
import { loadKnobsAndBeacon } from "./knobs.svelte";
import { translate } from "./i18n";
import { ErrorPrefix, setDragOver, showError, showInfo } from "./page.svelte";
import { project } from "./project.svelte";

/** The video container the back end writes ("mp4", or what `video_container` answers). */
export const video = $state({ container: "mp4" });

export interface Started {
  /** Releases what belongs to the view (the drag subscription). */
  releaseView(): void;
  /** Removes everything, the window-wide rules included; the page itself never does. */
  dispose(): void;
}

function onDrag(e: FileDragEvent): void {
  switch (e.type) {
    case "enter":
    case "over":
      setDragOver(true);
      break;
    case "leave":
      setDragOver(false);
      break;
    case "drop":
      setDragOver(false);
      // Files and folders alike, all into the bucket shown now, whichever step is shown.
      void frames.scanIntoBucket(e.paths);
      break;
  }
}

function installErrorListeners(win: Window): () => void {
  const onRejection = (e: PromiseRejectionEvent) => showError(ErrorPrefix.unhandled, e.reason);
  const onError = (e: ErrorEvent) => {
    // The engine's notice that a resize observer skipped a round (the grid's, when a long list
    // arrives at once) is no fault of the page: the next frame measures again.
    if (e.error == null && /^ResizeObserver loop/.test(e.message)) return;
    showError(ErrorPrefix.error, e.error ?? e.message);
  };
  win.addEventListener("unhandledrejection", onRejection);
  win.addEventListener("error", onError);
  return () => {
    win.removeEventListener("unhandledrejection", onRejection);
    win.removeEventListener("error", onError);
  };
}

/**
 * Runs after the first render, once the look reaction has sent `set_look`. The commands leave
 * in the order video_container, get_streak_knobs, load_session; the knob step sends its further
 * ones as answers arrive. Nothing waits for another call, and a failure of any of these leaves
 * the defaults.
 */
/** The window loads the page again with this mark when the page's process has ended. */
const RELOADED_MARK = "reloaded";

/** Says once that the page was loaded again, and takes the mark off the address. */
function noticeReload(win: Window): void {
  if (!new URLSearchParams(win.location.search).has(RELOADED_MARK)) return;
  win.history.replaceState(null, "", win.location.pathname);
  showInfo(translate("pageReloaded"));
}

export function startup(win: Window = window): Started {
  noticeReload(win);
  call("video_container").then(
    (container) => {
      video.container = container;
    },
    () => {},
  );
  void loadKnobsAndBeacon(win.localStorage);

  const removeRules = installInputRules(win);
  const removeListeners = installErrorListeners(win);

  // The autosave's option group applies at once; its lists wait for the Restore button.
  void project.checkSession(win.localStorage);

  let releaseDrag: (() => void) | null = onFileDrag(onDrag);
  const releaseView = () => {
    releaseDrag?.();
    releaseDrag = null;
  };
  return {
    releaseView,
    dispose() {
      releaseView();
      removeRules();
      removeListeners();
    },
  };
}
