// Helpers of the Vitest suites: a fresh page state and a fake back end, and a few row makers.

import type { FrameInfo } from "./lib/backend";
import { FakeTransport, useTransport, type FakeHandler } from "./lib/bridge";
import { about } from "./lib/about.svelte";
import { brushes } from "./lib/brushes.svelte";
import { frames } from "./lib/frames.svelte";
import { GRID_STEP_START, grid } from "./lib/grid.svelte";
import { DEFAULT_KNOBS, cancelKnobSend, trail } from "./lib/knobs.svelte";
import { language } from "./lib/language.svelte";
import { look } from "./lib/look.svelte";
import { loupe } from "./lib/loupe.svelte";
import { menu } from "./lib/menu.svelte";
import { options } from "./lib/options.svelte";
import { hideInfo, page } from "./lib/page.svelte";
import { view } from "./lib/preview.svelte";
import { project } from "./lib/project.svelte";
import { SENSITIVITY_START, quality } from "./lib/quality.svelte";
import { result } from "./lib/result.svelte";
import { run } from "./lib/run.svelte";
import { video } from "./lib/startup.svelte";
import { timelapse } from "./lib/timelapse.svelte";

/** Every store back at its start value, and a fake back end with these handlers. */
export function freshPage(handlers: Record<string, FakeHandler> = {}): FakeTransport {
  page.step = "frames";
  page.bucket = "lights";
  page.errorToast = null;
  page.dragOver = false;
  hideInfo();
  language.current = "en";
  frames.lights = [];
  frames.darks = [];
  frames.scanCounts = null;
  grid.gridStep = GRID_STEP_START;
  grid.clearAll();
  grid.box = { w: 0, h: 0 };
  grid.scroll = 0;
  quality.excluded = new Set();
  quality.viewFilter = "all";
  quality.qaResults = new Map();
  quality.qaSensitivity = SENSITIVITY_START;
  quality.cutStreaks = false;
  quality.analysisRunning = false;
  quality.analysisProgress = { done: 0, total: 0 };
  quality.analysisStage = null;
  quality.analysisEta = null;
  quality.analysedWith = null;
  trail.knobs = { ...DEFAULT_KNOBS };
  trail.knobsReady = false;
  trail.storedKnobsText = "";
  trail.beaconDetect = false;
  trail.trailParamsOpen = false;
  cancelKnobSend();
  loupe.path = null;
  loupe.fit();
  menu.close();
  options.mode = "lighten";
  options.reverse = false;
  options.useDarks = true;
  options.useSelfHot = false;
  options.removeSparks = false;
  run.running = false;
  run.progress = { done: 0, total: 0 };
  run.status = null;
  run.eta = null;
  run.skipped = 0;
  run.outcome = null;
  run.stoppedInPreparation = false;
  result.restore({ jobId: null, size: { w: 0, h: 0 }, hasRaw: null, previewUrl: null, previewNumber: 0, runNumber: 0 });
  view.reset();
  look.ev = 0;
  look.contrast = 0;
  look.warmth = 0;
  look.tint = 0;
  look.exportFormat = "jpeg";
  look.quality = 93;
  look.exportDepth = 16;
  look.exportRunning = false;
  video.container = "mp4";
  timelapse.timelapseOpen = false;
  timelapse.cumulative = false;
  timelapse.melt = false;
  timelapse.videoReverse = false;
  timelapse.fps = 24;
  timelapse.maxEdge = 1920;
  timelapse.bitrateMbps = 12;
  timelapse.videoDims = [];
  timelapse.videoExporting = false;
  timelapse.videoCounts = { done: 0, total: 0, phase: "frames" };
  timelapse.videoPrep = null;
  timelapse.videoEta = null;
  project.projectLoading = false;
  project.sessionOffer = null;
  project.recents = [];
  brushes.reset();
  about.aboutOpen = false;
  about.appVersion = "";
  const fake = new FakeTransport(handlers);
  useTransport(fake);
  return fake;
}

/** Lets pending answers and the reactions they trigger run. */
export async function settle(turns = 5): Promise<void> {
  for (let i = 0; i < turns; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}

/** A finished run of `job` with a result of w × h and its final preview. */
export function finishedResult(w = 4000, h = 2000, job = 7): void {
  result.attach(job);
  run.outcome = { cancelled: false, stacked: 1, skipped: 0, width: w, height: h, total: 1 };
  result.size = { w, h };
  result.showPreview("final-1");
}

export function okRow(
  path: string,
  more: Partial<Extract<FrameInfo, { status: "ok" }>> = {},
): Extract<FrameInfo, { status: "ok" }> {
  return {
    status: "ok",
    path,
    width: 6000,
    height: 4000,
    kind: "Jpeg",
    taken_at: null,
    iso: null,
    exposure_s: null,
    aperture: null,
    mtime: 0,
    ...more,
  };
}

export function errorRow(path: string, message = "unsupported file type"): FrameInfo {
  return { status: "error", path, message };
}

/** A promise with its settle functions, for answers that a test releases by hand. */
export function deferred<T>(): { promise: Promise<T>; resolve: (v: T) => void; reject: (e: unknown) => void } {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Runs `fn` where reactions may be set up, as a view's creation does; returns their removal. */
export function effectRoot(fn: () => void): () => void {
  return $effect.root(fn);
}
