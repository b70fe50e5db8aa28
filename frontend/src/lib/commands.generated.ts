// Generated from desktop/app/command_table.hpp by lumivane_page_commands: do not edit.
// After a change of the table or of an argument struct,
// `cmake --build build --target page_commands_update` writes it again; the test
// app_page_commands_drift fails while the two differ.

import type { Channel } from "./bridge";
import type {
  BrushStrokeDto,
  ExportFormat,
  FormatGroup,
  FrameInfo,
  QaEvent,
  QaResultDto,
  ScanProgress,
  StackEvent,
  StackModeDto,
  StreakKnobsDto,
  StreakParamsDto,
  VideoEvent,
} from "./backend";

/** The arguments of a command that reads none. */
export type NoArgs = Record<string, never>;

/** Every command of the back end: the arguments it reads and what it answers. */
export interface Commands {
  scan_paths: { args: { paths: string[]; onEvent: Channel<ScanProgress> }; answer: FrameInfo[] };
  analyze_frames: {
    args: { paths: string[]; sensitivity: number; withStreaks: boolean; onEvent: Channel<QaEvent> };
    answer: null;
  };
  cancel_analysis: { args: NoArgs; answer: null };
  reevaluate_qa: { args: { sensitivity: number }; answer: QaResultDto[] };
  get_streak_params: { args: NoArgs; answer: StreakParamsDto };
  set_streak_params: { args: { params: StreakParamsDto }; answer: null };
  default_streak_params: { args: NoArgs; answer: StreakParamsDto };
  get_streak_knobs: { args: NoArgs; answer: StreakKnobsDto };
  set_streak_knobs: { args: { knobs: StreakKnobsDto }; answer: null };
  get_manual_strokes: { args: NoArgs; answer: BrushStrokeDto[] };
  set_manual_strokes: { args: { strokes: BrushStrokeDto[] }; answer: null };
  get_calm_strokes: { args: NoArgs; answer: BrushStrokeDto[] };
  set_calm_strokes: { args: { strokes: BrushStrokeDto[] }; answer: null };
  get_beacon_detect: { args: NoArgs; answer: boolean };
  set_beacon_detect: { args: { on: boolean }; answer: null };
  start_stack: {
    args: {
      paths: string[];
      darks: string[];
      selfHot: boolean;
      removeSparks: boolean;
      mode: StackModeDto;
      removeStreaks: boolean;
      onEvent: Channel<StackEvent>;
    };
    answer: number;
  };
  resume_stack: { args: { job: number; onEvent: Channel<StackEvent> }; answer: null };
  cancel_stack: { args: { job: number }; answer: null };
  reset_gapfill: { args: { job: number }; answer: number };
  apply_fills: {
    args: {
      job: number;
      stars: boolean;
      streaks: boolean;
      threshold: number;
      amount: number;
      lengthPx: number;
    };
    answer: number;
  };
  render_full_preview: { args: { job: number }; answer: number };
  set_look: {
    args: {
      job: number | null;
      exposureEv: number;
      contrast: number;
      warmth: number;
      tint: number;
    };
    answer: number;
  };
  export_image: { args: { job: number; path: string; format: ExportFormat }; answer: null };
  export_streak_debug: { args: { job: number; path: string }; answer: null };
  export_timelapse: {
    args: {
      paths: string[];
      darks: string[];
      selfHot: boolean;
      mode: StackModeDto;
      cumulative: boolean;
      melt: boolean;
      reverse: boolean;
      outPath: string;
      fps: number;
      maxEdge: number;
      bitrateKbps: number;
      exposureEv: number;
      contrast: number;
      warmth: number;
      tint: number;
      onEvent: Channel<VideoEvent>;
    };
    answer: null;
  };
  cancel_timelapse: { args: NoArgs; answer: null };
  video_dims: {
    args: { width: number; height: number; edges: number[] };
    answer: [number, number][];
  };
  video_container: { args: NoArgs; answer: string };
  supported_extensions: { args: NoArgs; answer: FormatGroup[] };
  save_session: { args: { json: string }; answer: null };
  load_session: { args: NoArgs; answer: string | null };
  clear_session: { args: NoArgs; answer: null };
  read_project: { args: { path: string }; answer: string };
  write_project: { args: { path: string; json: string }; answer: null };
  open_external: { args: { url: string }; answer: null };
}
