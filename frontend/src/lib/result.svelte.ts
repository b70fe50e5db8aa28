// The result that the Stack step shows: the stacking job, the size of its stack, whether raw
// frames went into it, and the run's latest preview of it. The run changes it, only through the
// operations below; the preview view and the look read it.

import type { Size } from "./geometry";
import { previewUrl } from "./urls";

/** All of it, as a refused start puts it back. */
export interface ResultState {
  jobId: number | null;
  size: Size;
  hasRaw: boolean | null;
  previewUrl: string | null;
  previewNumber: number;
  runNumber: number;
}

class ShownResult {
  /** The stacking job that `start_stack` answered; null before any, and while a start waits. */
  jobId = $state<number | null>(null);
  /** In full-resolution pixels: the first frame's size until the run is done, then the stack's. */
  size = $state.raw<Size>({ w: 0, h: 0 });
  /** Whether the stack set held a raw frame when the run started; null before any run. */
  hasRaw = $state<boolean | null>(null);
  /** The run's latest preview of the job: a live one or the stored result. */
  previewUrl = $state<string | null>(null);
  /**
   * Changes with every preview the run shows. A rendering made from one (the look's) stands in
   * for it only while this number stays.
   */
  previewNumber = $state(0);
  /** Changes with every run start; the view keeps its zoom and full-size image per run. */
  runNumber = $state(0);

  /** Only ever grows, so no number is handed out twice, not even after a restore. */
  private issued = 0;

  /** A run starts: no job and no preview yet, the first frame's size. */
  begin(size: Size, hasRaw: boolean): void {
    this.runNumber = ++this.issued;
    this.jobId = null;
    this.size = size;
    this.hasRaw = hasRaw;
    this.setPreview(null);
  }

  /** Another project is loading: no job, no preview, no raw snapshot, nothing of the old zoom. */
  clear(): void {
    this.runNumber = ++this.issued;
    this.jobId = null;
    this.size = { w: 0, h: 0 };
    this.hasRaw = null;
    this.setPreview(null);
  }

  /** `start_stack` has answered with the job. */
  attach(job: number): void {
    this.jobId = job;
  }

  /** A new preview of the job; before the job is known there is no address for it. */
  showPreview(version: number | string): void {
    if (this.jobId !== null) this.setPreview(previewUrl(this.jobId, version));
  }

  /** The run is done: the stack's size, and its stored preview under a new address every time. */
  finish(size: Size): void {
    this.size = size;
    this.showPreview(`final-${Date.now()}`);
  }

  snapshot(): ResultState {
    return {
      jobId: this.jobId,
      size: this.size,
      hasRaw: this.hasRaw,
      previewUrl: this.previewUrl,
      previewNumber: this.previewNumber,
      runNumber: this.runNumber,
    };
  }

  restore(s: ResultState): void {
    this.jobId = s.jobId;
    this.size = s.size;
    this.hasRaw = s.hasRaw;
    this.previewUrl = s.previewUrl;
    this.previewNumber = s.previewNumber;
    this.runNumber = s.runNumber;
  }

  private setPreview(url: string | null): void {
    this.previewUrl = url;
    this.previewNumber = ++this.issued;
  }
}

export const result = new ShownResult();
