// The back end as the page sees it: the records it answers and the messages of its channels.
// The page does not check answers against these types; they say what the back end promises.

export type SourceKind = "Jpeg" | "Tiff" | "Png" | "Bmp" | "Raw";

/** One row of the scan answer. */
export type FrameInfo =
  | {
      status: "ok";
      path: string;
      width: number;
      height: number;
      kind: SourceKind;
      taken_at: string | null;
      iso: number | null;
      exposure_s: number | null;
      aperture: number | null;
      /** Whole seconds since the Unix epoch; 0 when unknown. */
      mtime: number;
    }
  | { status: "error"; path: string; message: string };

/** One group of `supported_extensions`: lower case, without the dot. */
export interface FormatGroup {
  name: string;
  extensions: string[];
}

export interface ScanProgress {
  type: "scanProgress";
  done: number;
  total: number;
}

export type QaFlag = "focus" | "wind" | "cloud" | "shift" | "streak";

export interface QaResultDto {
  path: string;
  flags: QaFlag[];
  score: number;
  star_count: number;
  hfd: number;
  /** The decoder's text for a frame that did not decode, which is not graded; else null. */
  message: string | null;
}

export type QaEvent =
  | { type: "qaProgress"; done: number; total: number }
  | { type: "qaStage"; stage: string }
  | { type: "qaDone"; results: QaResultDto[] }
  | { type: "qaFailed"; message: string };

export type StackModeDto =
  | { mode: "lighten" }
  | { mode: "average" }
  | { mode: "comet"; tail_frames: number; reverse: boolean };

export type StackEvent =
  | { type: "status"; phase: "master_dark" | "hot_map" | "streaks"; count: number }
  | { type: "progress"; done: number; total: number; ms: number }
  | { type: "skipped"; index: number; reason: string }
  | { type: "previewReady"; version: number }
  | {
      type: "done";
      stacked: number;
      skipped: number;
      cancelled: boolean;
      width: number;
      height: number;
    }
  | { type: "failed"; message: string }
  | { type: "cancelled" };

export type ExportFormat =
  | { format: "jpeg"; quality: number }
  | { format: "png" | "tiff" | "psd"; depth: 8 | 16 };

export interface LookParams {
  exposureEv: number;
  contrast: number;
  warmth: number;
  tint: number;
}

/** Full-resolution pixel coordinates of the stack; keys other than these are ignored. */
export interface BrushStrokeDto {
  points: [number, number][];
  radius: number;
}

export interface StreakKnobsDto {
  detect: number;
  scope: number;
  protect: number;
}

/** The full set of trail-detection parameters; the four counts are whole numbers. */
export interface StreakParamsDto {
  detectK: number;
  minLengthPx: number;
  maxWidthPx: number;
  minRatio: number;
  chainMinDots: number;
  chainMinSpanPx: number;
  loneMinLenPx: number;
  supportShiftPx: number;
  supportGapFrames: number;
  trackExtraFrames: number;
  faintSumK: number;
  transientDelta: number;
  trackMinExcess: number;
  trackMinDashes: number;
  dotTransientDelta: number;
  neighbourAgreeK: number;
  starDashScale: number;
  starGuardShare: number;
}

export type VideoEvent =
  | { type: "videoProgress"; done: number; total: number; phase: "frames" | "melt" }
  | { type: "videoStatus"; phase: "master_dark" | "hot_map"; count: number }
  | { type: "videoDone"; path: string; frames: number }
  | { type: "videoCancelled" }
  | { type: "videoFailed"; message: string };
