// A stacking run as the page sees it: its start, the messages of its channel, Stop and Resume,
// and what the Progress group shows of it. The run is what changes the shown result.

import type { StackEvent } from "./backend";
import { Channel } from "./bridge";
import { brushes } from "./brushes.svelte";
import { call } from "./commands";
import { EtaEstimator, captureSeconds, durationText, phaseText, remainingText } from "./helpers";
import { translate } from "./i18n";
import { options } from "./options.svelte";
import { ErrorPrefix, clearError, hideInfo, showError, showErrorText, showInfo, showStep } from "./page.svelte";
import { quality } from "./quality.svelte";
import { result, type ResultState } from "./result.svelte";
import { COVERAGE_WARN, strokeCoverage } from "./strokes";

export interface Progress {
  done: number;
  total: number;
}

export interface StackStatus {
  phase: string;
  count: number;
}

export interface Outcome {
  cancelled: boolean;
  stacked: number;
  skipped: number;
  width: number;
  height: number;
  /** The progress total when the run ended. */
  total: number;
}

/**
 * The back end's text for a run stopped before its first frame was folded in. After the user's
 * own Stop it is the stopped state, not a failure.
 */
const CANCELLED_BEFORE_FIRST_FOLD = "cancelled before any frame was stacked";

/** Why the run will not cut trails as the user may expect; warnings never stop a start. */
function trailWarning(): string | null {
  if (quality.trailAnalysisMissing) return translate("analysisNeeded");
  if (quality.cutStreaks && quality.trailAnalysisStale) return translate("analysisStale");
  return null;
}

/** Strokes over much of the frame take out every moving streak under them, meteors too. */
function coverageWarning(frame: { width: number; height: number }): string | null {
  const coverage = strokeCoverage(brushes.strokes, frame.width, frame.height);
  return coverage >= COVERAGE_WARN ? translate("strokesCover", { pct: Math.round(coverage * 100) }) : null;
}

/** What a start or a resume resets, kept so that a refused one can put it back. */
interface RunDisplay {
  outcome: Outcome | null;
  progress: Progress;
  status: StackStatus | null;
  skipped: number;
  stoppedInPreparation: boolean;
  result: ResultState;
}

class StackRun {
  running = $state(false);
  progress = $state.raw<Progress>({ done: 0, total: 0 });
  status = $state.raw<StackStatus | null>(null);
  eta = $state<number | null>(null);
  skipped = $state(0);
  outcome = $state.raw<Outcome | null>(null);
  stoppedInPreparation = $state(false);

  /** Milliseconds of a monotonic clock; tests set their own. */
  clock: () => number = () => performance.now();

  private channelNumber = 0;
  /** Whether the user pressed Stop during the run of the current channel. */
  private stopAsked = false;
  private readonly estimator = new EtaEstimator();

  // Without a job there is nothing to show or export, whatever outcome is left.
  readonly resultReady = $derived(this.outcome !== null && !this.running && result.jobId !== null);

  readonly canResume = $derived(
    !this.running &&
      (this.stoppedInPreparation ||
        (this.outcome !== null &&
          this.outcome.cancelled &&
          this.outcome.stacked + this.outcome.skipped < this.outcome.total)),
  );

  /**
   * Seconds from the earliest to the latest capture time of the frames the stack holds: all of
   * the set, or while a run goes or after a stop only the frames dealt with so far.
   */
  readonly lightSpan: number | null = $derived.by(() => {
    const set = options.stackSet;
    const partial = this.running || this.outcome?.cancelled === true;
    const n = partial ? Math.min(set.length, this.progress.done + this.skipped) : set.length;
    let first = Infinity;
    let last = -Infinity;
    for (let i = 0; i < n; i++) {
      const t = captureSeconds(set[i].taken_at);
      if (t === null) continue;
      if (t < first) first = t;
      if (t > last) last = t;
    }
    return last > first ? last - first : null;
  });

  /** The phase text, else the counts line, else nothing. */
  readonly statusLine: string = $derived.by(() => {
    const phase = this.status ? phaseText(this.status.phase, this.status.count) : null;
    if (phase !== null) return phase;
    const { done, total } = this.progress;
    if (total <= 0 || (this.running && done <= 0)) return "";
    const parts = [`${done} / ${total}`];
    if (this.running) parts.push(`· ${remainingText(this.eta)}`);
    if (this.skipped > 0) parts.push(`· ${translate("skippedCount", { n: this.skipped })}`);
    if (!this.running && this.lightSpan !== null) {
      parts.push(`· ${translate("lightSpan", { t: durationText(this.lightSpan) })}`);
    }
    return parts.join(" ");
  });

  /**
   * The bar counts the frames dealt with, skipped ones too, so a finished run's bar is full
   * even when it had to skip a frame; a stopped run shows how far it came.
   */
  readonly percent = $derived.by(() => {
    if (this.outcome !== null && !this.outcome.cancelled && !this.running) return 100;
    const { done, total } = this.progress;
    return total > 0 ? Math.min(100, (100 * (done + this.skipped)) / total) : 0;
  });

  /** A channel for a start or a resume; from now on earlier channels are not listened to. */
  openRunChannel(): Channel<StackEvent> {
    const number = ++this.channelNumber;
    this.stoppedInPreparation = false;
    this.stopAsked = false;
    this.estimator.reset();
    this.eta = null;
    return new Channel<StackEvent>((m) => {
      if (number === this.channelNumber) this.handle(m);
    });
  }

  private handle(m: StackEvent): void {
    switch (m.type) {
      case "progress":
        this.status = null;
        this.progress = { done: m.done, total: m.total };
        this.eta = this.estimator.push(m.done, m.total - m.done - this.skipped, this.clock());
        break;
      case "status":
        this.status = { phase: m.phase, count: m.count };
        break;
      case "cancelled":
        this.end();
        this.stoppedInPreparation = true;
        break;
      case "previewReady":
        // Before start_stack has answered there is no job to address; the result drops it.
        result.showPreview(m.version);
        break;
      case "skipped":
        this.skipped++;
        break;
      case "done":
        this.end();
        result.finish({ w: m.width, h: m.height });
        this.outcome = {
          cancelled: m.cancelled,
          stacked: m.stacked,
          skipped: m.skipped,
          width: m.width,
          height: m.height,
          total: this.progress.total,
        };
        break;
      case "failed":
        this.end();
        if (this.stopAsked && m.message === CANCELLED_BEFORE_FIRST_FOLD) {
          this.stoppedInPreparation = true;
          break;
        }
        showErrorText(m.message);
        break;
    }
  }

  private end(): void {
    this.running = false;
    this.status = null;
    this.eta = null;
  }

  private snapshot(): RunDisplay {
    return {
      outcome: this.outcome,
      progress: this.progress,
      status: this.status,
      skipped: this.skipped,
      stoppedInPreparation: this.stoppedInPreparation,
      result: result.snapshot(),
    };
  }

  /** A refused start or resume leaves the earlier result viewable and exportable. */
  private restore(d: RunDisplay): void {
    this.outcome = d.outcome;
    this.progress = d.progress;
    this.status = d.status;
    this.skipped = d.skipped;
    this.stoppedInPreparation = d.stoppedInPreparation;
    result.restore(d.result);
    this.running = false;
  }

  /** "Stack →": a new job over the stack set. */
  async startRun(): Promise<void> {
    const set = options.stackSet;
    if (set.length === 0 || this.running) return;
    hideInfo();
    const warnings = [trailWarning(), coverageWarning(set[0])].filter((w) => w !== null);
    if (warnings.length > 0) showInfo(warnings.join(" · "));
    showStep("stack");
    const before = this.snapshot();
    this.running = true;
    // A new result: the view shows it fitted and without a full-size image.
    result.begin({ w: set[0].width, h: set[0].height }, options.stackHasRaw);
    this.outcome = null;
    clearError();
    this.skipped = 0;
    this.progress = { done: 0, total: set.length };
    const onEvent = this.openRunChannel();
    const number = this.channelNumber;
    // The back end holds the strokes before the job takes its copy of them; with nothing new
    // to send the start goes on without a wait.
    if (brushes.unsent) {
      try {
        await brushes.syncStrokes();
      } catch (e) {
        if (number !== this.channelNumber) return;
        this.restore(before);
        showError(ErrorPrefix.strokes, e);
        return;
      }
      if (number !== this.channelNumber) return;
    }
    brushes.markStacked();
    const args = options.startArguments(onEvent);
    try {
      const job = await call("start_stack", args);
      // A project loaded meanwhile dropped this run: it must not go on unseen.
      if (number !== this.channelNumber) {
        call("cancel_stack", { job }).catch(() => {});
        return;
      }
      result.attach(job);
    } catch (e) {
      if (number !== this.channelNumber) return;
      this.restore(before);
      showError(ErrorPrefix.startStack, e);
    }
  }

  /**
   * Another project is loading: a running stack is cancelled first (nothing could stop it once
   * its job is forgotten), its messages are no longer listened to, and nothing of the last run
   * is shown.
   */
  dropForLoad(): void {
    if (this.running && result.jobId !== null) call("cancel_stack", { job: result.jobId }).catch(() => {});
    this.channelNumber++;
    this.end();
    this.outcome = null;
    this.progress = { done: 0, total: 0 };
    this.skipped = 0;
    this.stoppedInPreparation = false;
    result.clear();
  }

  /** Stop: the run's own end message turns it off. */
  stopRun(): void {
    if (result.jobId === null) return;
    this.stopAsked = true;
    call("cancel_stack", { job: result.jobId }).catch(() => {});
  }

  /** Resume: the same job goes on over the frames it has not dealt with yet. */
  async resumeRun(): Promise<void> {
    const job = result.jobId;
    if (job === null || this.running) return;
    const before = this.snapshot();
    this.running = true;
    this.outcome = null;
    clearError();
    const onEvent = this.openRunChannel();
    const number = this.channelNumber;
    try {
      await call("resume_stack", { job, onEvent });
    } catch (e) {
      if (number !== this.channelNumber) return;
      this.restore(before);
      showError(ErrorPrefix.resumeStack, e);
    }
  }
}

export const run = new StackRun();
