// The time-lapse dialog: its settings, the video sizes the back end offers, the start of an
// export, the messages of its channel and Stop.

import type { VideoEvent } from "./backend";
import { Channel, saveDialog } from "./bridge";
import { call, type ArgsOf } from "./commands";
import { frames } from "./frames.svelte";
import { EtaEstimator, fileStamp, phaseText, remainingText } from "./helpers";
import { decimalText, translate } from "./i18n";
import { look } from "./look.svelte";
import { options } from "./options.svelte";
import { ErrorPrefix, showError, showInfo } from "./page.svelte";
import { run } from "./run.svelte";
import { video } from "./startup.svelte";

/** The resolution choices: the long edge of the video frame, in the order the list shows them. */
export const VIDEO_EDGES: readonly number[] = [3840, 1920, 1280];

export const FPS_MIN = 5;
export const FPS_MAX = 60;
export const BITRATE_MIN = 2;
export const BITRATE_MAX = 120;

export type VideoDims = [number, number];

export interface VideoCounts {
  done: number;
  total: number;
  phase: string;
}

export interface VideoPrep {
  phase: string;
  count: number;
}

/**
 * 0.24 bit per pixel and frame, in whole Mbit/s (halves up) within 2..120. Worked in integers
 * (pixels × fps × 24 over 10⁸), so a half is a half and not 0.4999….
 */
export function autoBitrate(width: number, height: number, fps: number): number {
  const mbps = Math.floor((width * height * fps * 24 + 50_000_000) / 100_000_000);
  return Math.min(BITRATE_MAX, Math.max(BITRATE_MIN, mbps));
}

/** What `bitrateMbps` for `seconds` of video comes to, in MB of 2²⁰ bytes. */
export function sizeEstimateMb(bitrateMbps: number, seconds: number): number {
  return ((bitrateMbps * 1_000_000) / 8) * seconds / 1_048_576;
}

/** A list entry's caption: the size it gives once known, else the edge itself. */
export function edgeCaption(edge: number, dims: VideoDims | null): string {
  return dims ? `${dims[0]}×${dims[1]}` : `${edge}px`;
}

class TimelapseDialog {
  timelapseOpen = $state(false);
  cumulative = $state(false);
  melt = $state(false);
  videoReverse = $state(false);
  fps = $state(24);
  maxEdge = $state(1920);
  bitrateMbps = $state(12);
  videoDims = $state.raw<VideoDims[]>([]);
  videoExporting = $state(false);
  videoCounts = $state.raw<VideoCounts>({ done: 0, total: 0, phase: "frames" });
  videoPrep = $state.raw<VideoPrep | null>(null);
  videoEta = $state<number | null>(null);

  /** Milliseconds of a monotonic clock; tests set their own. */
  clock: () => number = () => performance.now();

  /**
   * Counts the exports started here. Only the channel of the latest one drives the dialog: a
   * stopped export still ends on its own channel while the next one runs, and must not end
   * that one's progress.
   */
  private exportNumber = 0;
  private readonly estimator = new EtaEstimator();

  readonly canOpen = $derived(!run.running && !this.videoExporting && options.stackSet.length > 0);

  readonly durationSeconds = $derived(options.stackSet.length / Math.max(1, this.fps));

  readonly metaLine = $derived(
    `${translate("videoDuration", { s: decimalText(this.durationSeconds, 1) })} · ${translate("videoSizeEstimate", {
      mb: Math.round(sizeEstimateMb(this.bitrateMbps, this.durationSeconds)),
    })}`,
  );

  readonly percent = $derived(
    this.videoCounts.total > 0 ? Math.round((100 * this.videoCounts.done) / this.videoCounts.total) : 0,
  );

  /** The preparation text, else the counts with the time left, else nothing. */
  readonly progressLine: string = $derived.by(() => {
    if (this.videoPrep) return phaseText(this.videoPrep.phase, this.videoPrep.count) ?? "";
    const { done, total, phase } = this.videoCounts;
    if (done <= 0) return "";
    const key = phase === "melt" ? "videoMeltProgress" : "videoFrameProgress";
    const counts = translate(key, { done, total, pct: this.percent });
    return `${counts} · ${remainingText(this.videoEta)}`;
  });

  /**
   * The size list: one entry per size. Edges above the series' own size all give that size,
   * so such rows fold into one, which carries the chosen edge when it is among them.
   */
  readonly sizeChoices: readonly { edge: number; caption: string }[] = $derived.by(() => {
    const choices: { edge: number; caption: string }[] = [];
    for (const edge of VIDEO_EDGES) {
      const caption = edgeCaption(edge, this.dimsOf(edge));
      const same = choices.find((c) => c.caption === caption);
      if (!same) choices.push({ edge, caption });
      else if (edge === this.maxEdge) same.edge = edge;
    }
    return choices;
  });

  /** The size an edge gives for the series, once `video_dims` has answered. */
  dimsOf(edge: number): VideoDims | null {
    const i = VIDEO_EDGES.indexOf(edge);
    return i >= 0 ? (this.videoDims[i] ?? null) : null;
  }

  /** The frame size or the frame rate changed: the bitrate follows, when the size is known. */
  recomputeBitrate(): void {
    const dims = this.dimsOf(this.maxEdge);
    if (dims) this.bitrateMbps = autoBitrate(dims[0], dims[1], this.fps);
  }

  chooseEdge(edge: number): void {
    this.maxEdge = edge;
    this.recomputeBitrate();
  }

  /** The Timelapse button: the dialog, with the sizes asked again and the bitrate made automatic. */
  async openTimelapseDialog(): Promise<void> {
    this.timelapseOpen = true;
    const first = options.stackSet[0];
    if (!first) {
      this.videoDims = [];
      return;
    }
    try {
      this.videoDims = await call("video_dims", { width: first.width, height: first.height, edges: [...VIDEO_EDGES] });
    } catch {
      this.videoDims = [];
      return;
    }
    this.recomputeBitrate();
  }

  /** Close, the backdrop and Esc; an export keeps the dialog open. True when it closed. */
  closeTimelapseDialog(): boolean {
    if (!this.timelapseOpen || this.videoExporting) return false;
    this.timelapseOpen = false;
    return true;
  }

  /** What `export_timelapse` receives, worked out from the values at this moment. */
  exportArguments(outPath: string, onEvent: Channel<VideoEvent>): ArgsOf<"export_timelapse"> {
    const set = options.stackSet;
    // Camera JPEGs come developed already: the look is for raw series only.
    const raw = options.stackHasRaw;
    return {
      paths: set.map((f) => f.path),
      darks: options.useDarks ? frames.okDarks.map((f) => f.path) : [],
      selfHot: options.useSelfHot && raw && !options.darksInUse,
      mode: options.modeArgument,
      cumulative: this.cumulative,
      melt: this.cumulative && this.melt,
      reverse: this.videoReverse,
      outPath,
      fps: this.fps,
      maxEdge: this.maxEdge,
      bitrateKbps: Math.round(this.bitrateMbps * 1000),
      exposureEv: raw ? look.ev : 0,
      contrast: raw ? look.contrast / 100 : 0,
      warmth: raw ? look.warmth / 100 : 0,
      tint: raw ? look.tint / 100 : 0,
      onEvent,
    };
  }

  /** Save: the save dialog, then the export over the stack set to the chosen path. */
  async startTimelapse(): Promise<void> {
    if (this.videoExporting || options.stackSet.length === 0) return;
    const mp4 = video.container === "mp4";
    const outPath = await saveDialog({
      defaultPath: `lumivane_timelapse_${fileStamp()}.${video.container}`,
      filters: [mp4 ? { name: "MP4 (H.264)", extensions: ["mp4"] } : { name: "AVI (Motion JPEG)", extensions: ["avi"] }],
    });
    // The dialog waits for the user; what held before it may not hold any more.
    if (outPath === null || this.videoExporting || options.stackSet.length === 0) return;
    const number = ++this.exportNumber;
    this.videoExporting = true;
    this.videoPrep = null;
    this.videoCounts = { done: 0, total: options.stackSet.length, phase: "frames" };
    this.estimator.reset();
    this.videoEta = null;
    const channel = new Channel<VideoEvent>((m) => this.handle(number, m));
    try {
      await call("export_timelapse", this.exportArguments(outPath, channel));
    } catch (e) {
      if (number === this.exportNumber) this.videoExporting = false;
      showError(ErrorPrefix.timelapse, e);
    }
  }

  /** Stop: the dialog is idle at once; the stopped export still ends on its own channel. */
  stopTimelapse(): void {
    call("cancel_timelapse").catch(() => {});
    this.videoExporting = false;
  }

  /** Every export tells its own outcome; only the latest one drives the dialog. */
  private handle(number: number, m: VideoEvent): void {
    if (number === this.exportNumber) this.follow(m);
    if (m.type === "videoDone") showInfo(translate("videoSaved", { n: m.frames, path: m.path }));
    else if (m.type === "videoFailed") showError(ErrorPrefix.timelapse, m.message);
  }

  /** A message of the export the dialog follows. */
  private follow(m: VideoEvent): void {
    switch (m.type) {
      case "videoProgress":
        this.videoPrep = null;
        if (m.phase !== this.videoCounts.phase) {
          this.estimator.reset();
          this.videoEta = null;
        }
        this.videoCounts = { done: m.done, total: m.total, phase: m.phase };
        this.videoEta = this.estimator.push(m.done, m.total - m.done, this.clock());
        break;
      case "videoStatus":
        this.videoPrep = { phase: m.phase, count: m.count };
        this.videoEta = null;
        break;
      case "videoDone":
        this.videoExporting = false;
        this.videoEta = null;
        this.timelapseOpen = false;
        break;
      case "videoCancelled":
      case "videoFailed":
        this.videoExporting = false;
        this.videoEta = null;
        break;
    }
  }
}

export const timelapse = new TimelapseDialog();
