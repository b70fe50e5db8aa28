// The quality analysis as the page runs it, the graded rows it leaves, the sensitivity that
// regrades them, the trail switches, the exclusions and the view filter. The series checks
// (sizes, capture times, exposures) are series.svelte.ts's; which frames to analyse the caller
// says, so this store needs no frame list.

import type { QaEvent, QaResultDto } from "./backend";
import { Channel } from "./bridge";
import { call } from "./commands";
import { EtaEstimator } from "./helpers";
import { decimalText, translate, type TextKey } from "./i18n";
import { setBeaconDetect, trail } from "./knobs.svelte";
import { ErrorPrefix, hideInfo, showError, showInfo } from "./page.svelte";

export type ViewFilter = "all" | "flagged" | "excluded";

export const SENSITIVITY_MIN = 50;
export const SENSITIVITY_MAX = 200;
export const SENSITIVITY_STEP = 10;
export const SENSITIVITY_START = 100;

export interface AnalysisProgress {
  done: number;
  total: number;
}

/** The settings an analysis ran with, as far as they decide whether its trail plan still holds. */
export interface AnalysisSettings {
  detect: number;
  scope: number;
  beacons: boolean;
  streaks: boolean;
}

const FLAG_TEXT: ReadonlyMap<string, TextKey> = new Map([
  ["focus", "flagFocus"],
  ["wind", "flagWind"],
  ["cloud", "flagCloud"],
  ["shift", "flagShift"],
  ["streak", "flagStreak"],
]);

const NO_PATHS: ReadonlySet<string> = new Set();

function byPath(rows: readonly QaResultDto[]): Map<string, QaResultDto> {
  const out = new Map<string, QaResultDto>();
  for (const row of rows) out.set(row.path, row);
  return out;
}

/** Seconds as the finishing toast gives them: one decimal below ten, none from ten on. */
export function analysisSeconds(seconds: number): string {
  return seconds < 10 ? decimalText(seconds, 1) : String(Math.round(seconds));
}

class Quality {
  /** Grading strictness in percent. */
  qaSensitivity = $state(SENSITIVITY_START);
  /** Light frames left out of the stack; may hold paths no longer listed. Replaced whole. */
  excluded = $state.raw<ReadonlySet<string>>(NO_PATHS);
  /** "Remove trails". */
  cutStreaks = $state(false);
  viewFilter = $state<ViewFilter>("all");
  /** Rows of the last finished analysis or regrading, by path. */
  qaResults = $state.raw<ReadonlyMap<string, QaResultDto>>(new Map());
  analysisRunning = $state(false);
  analysisProgress = $state.raw<AnalysisProgress>({ done: 0, total: 0 });
  analysisStage = $state<string | null>(null);
  analysisEta = $state<number | null>(null);
  analysedWith = $state.raw<AnalysisSettings | null>(null);

  /** Milliseconds of a monotonic clock; tests set their own. */
  clock: () => number = () => performance.now();

  /** Only the newest analysis channel is listened to; a stop or a new start moves it on. */
  private channelNumber = 0;
  /** The settings of the running analysis. */
  private running: AnalysisSettings | null = null;
  /**
   * Moves on whenever the rows are replaced by other means than a regrading, so that a
   * regrading asked for before does not bring older rows back.
   */
  private resultsNumber = 0;
  private readonly estimator = new EtaEstimator();

  /** Trail removal is on, but no finished analysis looked for trails. */
  readonly trailAnalysisMissing = $derived(
    this.cutStreaks && (this.analysedWith === null || !this.analysedWith.streaks),
  );

  /** The trail settings changed since the last finished analysis. */
  readonly trailAnalysisStale = $derived(
    this.analysedWith !== null &&
      this.qaResults.size > 0 &&
      (trail.knobs.detect !== this.analysedWith.detect ||
        trail.knobs.scope !== this.analysedWith.scope ||
        trail.beaconDetect !== this.analysedWith.beacons),
  );

  /** "Analyze quality" over these paths (the ok lights in list order). */
  async startAnalysis(paths: readonly string[]): Promise<void> {
    if (paths.length === 0 || this.analysisRunning) return;
    hideInfo();
    this.analysisRunning = true;
    this.analysisProgress = { done: 0, total: paths.length };
    this.analysisStage = null;
    this.estimator.reset();
    this.analysisEta = null;
    const settings: AnalysisSettings = {
      detect: trail.knobs.detect,
      scope: trail.knobs.scope,
      beacons: trail.beaconDetect,
      streaks: this.cutStreaks,
    };
    this.running = settings;
    const number = ++this.channelNumber;
    const started = this.clock();
    const channel = new Channel<QaEvent>((m) => {
      if (number === this.channelNumber) this.handle(m, settings, started);
    });
    try {
      await call("analyze_frames", {
        paths: [...paths],
        sensitivity: this.qaSensitivity / 100,
        withStreaks: settings.streaks,
        onEvent: channel,
      });
    } catch (e) {
      if (number === this.channelNumber) this.leaveRunning();
      showError(ErrorPrefix.qa, e);
    }
  }

  private handle(m: QaEvent, settings: AnalysisSettings, started: number): void {
    switch (m.type) {
      case "qaProgress": {
        // The back end's decoding threads report apart, so counts can come out of order.
        const done = Math.max(m.done, this.analysisProgress.done);
        this.analysisProgress = { done, total: m.total };
        this.analysisEta = this.estimator.push(done, m.total - done, this.clock());
        break;
      }
      case "qaStage":
        this.analysisStage = m.stage;
        this.analysisEta = null;
        break;
      case "qaDone": {
        this.replaceResults(m.results);
        this.analysedWith = settings;
        this.leaveRunning();
        const seconds = (this.clock() - started) / 1000;
        showInfo(translate("analysisDone", { n: m.results.length, s: analysisSeconds(seconds) }));
        break;
      }
      case "qaFailed":
        // The back end still holds the analysis before this one, and so does the page.
        this.leaveRunning();
        showError(ErrorPrefix.qa, m.message);
        break;
    }
  }

  private leaveRunning(): void {
    // Whatever the ended analysis still sends is not listened to.
    this.channelNumber++;
    this.running = null;
    this.analysisStage = null;
    this.analysisEta = null;
    this.analysisRunning = false;
  }

  private replaceResults(rows: readonly QaResultDto[]): void {
    this.resultsNumber++;
    this.qaResults = byPath(rows);
  }

  /**
   * Stop: the page leaves the running state at once; the promise settles with the back end's
   * answer to the cancel, whatever it is. The earlier results stay.
   */
  stopAnalysis(): Promise<void> {
    const cancelled = call("cancel_analysis").then(
      () => {},
      () => {},
    );
    this.leaveRunning();
    return cancelled;
  }

  /** The slider moved. */
  setSensitivity(value: number): void {
    this.qaSensitivity = value;
    void this.regrade();
  }

  /** Grades the last analysis again at the current sensitivity; answers replace the rows in order. */
  async regrade(): Promise<void> {
    if (this.qaResults.size === 0 || this.analysisRunning) return;
    const asked = this.resultsNumber;
    try {
      const rows = await call("reevaluate_qa", { sensitivity: this.qaSensitivity / 100 });
      if (asked === this.resultsNumber) this.qaResults = byPath(rows);
    } catch (e) {
      showError(ErrorPrefix.qa, e);
    }
  }

  setCutStreaks(on: boolean): void {
    this.cutStreaks = on;
  }

  /**
   * After either trail box changed: with "Remove trails" on, an analysis that looks for trails
   * with the current beacon switch runs, unless a current one exists or is running already.
   */
  async trailSwitchChanged(paths: readonly string[]): Promise<void> {
    if (!this.cutStreaks) return;
    if (this.analysisRunning) {
      const r = this.running;
      if (r !== null && r.streaks && r.beacons === trail.beaconDetect) return;
      await this.stopAnalysis();
      await this.startAnalysis(paths);
      return;
    }
    if (this.trailAnalysisMissing || this.trailAnalysisStale) await this.startAnalysis(paths);
  }

  switchTrailsOff(): void {
    this.cutStreaks = false;
    setBeaconDetect(false);
  }

  toggleExcluded(path: string): void {
    const next = new Set(this.excluded);
    if (!next.delete(path)) next.add(path);
    this.excluded = next;
  }

  setIncluded(paths: readonly string[], include: boolean): void {
    if (paths.length === 0) return;
    const next = new Set(this.excluded);
    for (const p of paths) {
      if (include) next.delete(p);
      else next.add(p);
    }
    this.excluded = next;
  }

  /** Frames that left the Lights list for the Darks one take their grades and exclusions along. */
  forgetLights(paths: Iterable<string>): void {
    const excluded = new Set(this.excluded);
    const results = new Map(this.qaResults);
    for (const p of paths) {
      excluded.delete(p);
      results.delete(p);
    }
    this.excluded = excluded;
    this.qaResults = results;
  }

  /** The Lights list was cleared: a running analysis stops and nothing of the old series stays. */
  clearLights(): void {
    this.forgetAnalysis();
    this.switchTrailsOff();
    this.excluded = NO_PATHS;
  }

  /** A loaded project's exclusions (in the order given) and switches. */
  applyProjectState(sensitivity: number, cutStreaks: boolean, excluded: readonly string[]): void {
    this.qaSensitivity = sensitivity;
    this.cutStreaks = cutStreaks;
    this.excluded = new Set(excluded);
  }

  /** Only the switches of a project, as start-up takes them from the autosave. */
  applyProjectSwitches(sensitivity: number, cutStreaks: boolean): void {
    this.qaSensitivity = sensitivity;
    this.cutStreaks = cutStreaks;
  }

  /**
   * Another project is loading: a running analysis is stopped (it graded the old series) and
   * nothing of its grades stays.
   */
  forgetAnalysis(): void {
    if (this.analysisRunning) void this.stopAnalysis();
    this.replaceResults([]);
    this.analysedWith = null;
    this.analysisProgress = { done: 0, total: 0 };
    this.viewFilter = "all";
  }

  /** A flag, or no grade at all because the frame did not decode: either way out of line. */
  hasFlags(path: string): boolean {
    const row = this.qaResults.get(path);
    return row !== undefined && (row.flags.length > 0 || row.message !== null);
  }

  /** The flagged badge's text; null without a row or without flags. */
  flagText(path: string): string | null {
    const row = this.qaResults.get(path);
    if (!row || row.flags.length === 0) return null;
    const flags = row.flags.map((f) => {
      const key = FLAG_TEXT.get(f);
      return key ? translate(key) : f;
    });
    return translate("qaTooltip", { flags: flags.join(", "), score: Math.round(row.score), stars: row.star_count });
  }

  /** The good badge's text, for a graded row without flags. */
  okText(path: string): string | null {
    const row = this.qaResults.get(path);
    if (!row || row.flags.length > 0 || row.message !== null) return null;
    return translate("qaOkTooltip", { score: Math.round(row.score), stars: row.star_count });
  }

  /** The badge's text of a frame the analysis could not decode, with the decoder's text. */
  unreadableText(path: string): string | null {
    const message = this.qaResults.get(path)?.message ?? null;
    return message === null ? null : translate("qaUnreadable", { message });
  }
}

export const quality = new Quality();
