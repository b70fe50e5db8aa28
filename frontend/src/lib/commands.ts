// The typed command client: the back end's commands that this page calls, with the
// arguments each reads (camelCase keys) and what each answers.

import { Channel, invoke } from "./bridge";
import type {
  BrushStrokeDto,
  ExportFormat,
  FormatGroup,
  FrameInfo,
  LookParams,
  QaEvent,
  QaResultDto,
  ScanProgress,
  StackEvent,
  StackModeDto,
  StreakKnobsDto,
  VideoEvent,
} from "./backend";

type NoArgs = Record<string, never>;

export interface Commands {
  scan_paths: { args: { paths: string[]; onEvent: Channel<ScanProgress> }; answer: FrameInfo[] };
  supported_extensions: { args: NoArgs; answer: FormatGroup[] };

  analyze_frames: {
    args: { paths: string[]; sensitivity: number; withStreaks: boolean; onEvent: Channel<QaEvent> };
    answer: null;
  };
  cancel_analysis: { args: NoArgs; answer: null };
  reevaluate_qa: { args: { sensitivity: number }; answer: QaResultDto[] };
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
    /** The job id. */
    answer: number;
  };
  resume_stack: { args: { job: number; onEvent: Channel<StackEvent> }; answer: null };
  cancel_stack: { args: { job: number }; answer: null };
  /** Answers the version of the stored full-size preview. */
  render_full_preview: { args: { job: number }; answer: number };

  /** Answers the new preview version, 0 when none was rendered. */
  set_look: { args: { job: number | null } & LookParams; answer: number };
  export_image: { args: { job: number; path: string; format: ExportFormat }; answer: null };

  set_manual_strokes: { args: { strokes: BrushStrokeDto[] }; answer: null };
  set_calm_strokes: { args: { strokes: BrushStrokeDto[] }; answer: null };

  get_streak_knobs: { args: NoArgs; answer: StreakKnobsDto };
  set_streak_knobs: { args: { knobs: StreakKnobsDto }; answer: null };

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
      onEvent: Channel<VideoEvent>;
    } & LookParams;
    answer: null;
  };
  cancel_timelapse: { args: NoArgs; answer: null };
  video_dims: {
    args: { width: number; height: number; edges: number[] };
    answer: [number, number][];
  };
  video_container: { args: NoArgs; answer: string };

  save_session: { args: { json: string }; answer: null };
  /** The autosave's text, or null when there is none. */
  load_session: { args: NoArgs; answer: string | null };
  clear_session: { args: NoArgs; answer: null };
  write_project: { args: { path: string; json: string }; answer: null };
  read_project: { args: { path: string }; answer: string };

  open_external: { args: { url: string }; answer: null };
}

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K]["args"];
export type AnswerOf<K extends CommandName> = Commands[K]["answer"];

/**
 * Calls a command. Commands without arguments may be called without an object. Resolves with
 * the answer; rejects with the back end's one error text.
 */
export function call<K extends CommandName>(
  cmd: K,
  ...args: NoArgs extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>]
): Promise<AnswerOf<K>> {
  return invoke(cmd, (args[0] ?? {}) as Record<string, unknown>) as Promise<AnswerOf<K>>;
}
