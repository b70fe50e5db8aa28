// The two frame lists of the Frames step, how scans fill them, and their few operations.

import type { FrameInfo, ScanProgress } from "./backend";
import { Channel, openDialog } from "./bridge";
import { brushes } from "./brushes.svelte";
import { call } from "./commands";
import { grid } from "./grid.svelte";
import { translate } from "./i18n";
import { ErrorPrefix, page, showBucket, showError, showInfo, showStep, type Bucket } from "./page.svelte";
import { quality } from "./quality.svelte";

export type OkFrame = Extract<FrameInfo, { status: "ok" }>;

export function isOk(row: FrameInfo): row is OkFrame {
  return row.status === "ok";
}

function compareText(a: string, b: string): number {
  // UTF-16 code units, as the relational operators compare.
  return a < b ? -1 : a > b ? 1 : 0;
}

function compareRows(a: FrameInfo, b: FrameInfo): number {
  if (a.status !== b.status) return a.status === "ok" ? -1 : 1;
  if (a.status === "ok" && b.status === "ok") {
    const byTime = compareText(a.taken_at ?? "", b.taken_at ?? "");
    if (byTime !== 0) return byTime;
  }
  return compareText(a.path, b.path);
}

/** Capture order: ok rows by capture time (untimed first), then by path; error rows last. */
export function sortFrameRows(rows: FrameInfo[]): FrameInfo[] {
  return rows.sort(compareRows);
}

export interface ScanCounts {
  done: number;
  total: number;
}

export interface MergeResult {
  rows: FrameInfo[];
  added: number;
  dupes: number;
  errors: number;
}

/** The list with the answer's rows whose paths it does not hold yet, in capture order. */
export function mergeRows(list: readonly FrameInfo[], answer: readonly FrameInfo[]): MergeResult {
  const seen = new Set<string>();
  for (const row of list) seen.add(row.path);
  const rows = [...list];
  let added = 0;
  let dupes = 0;
  let errors = 0;
  for (const row of answer) {
    if (seen.has(row.path)) {
      dupes++;
      continue;
    }
    seen.add(row.path);
    rows.push(row);
    if (isOk(row)) added++;
    else errors++;
  }
  return { rows: sortFrameRows(rows), added, dupes, errors };
}

class FrameLists {
  /** Replaced whole on every change, so the rows themselves are never proxied. */
  lights = $state.raw<FrameInfo[]>([]);
  darks = $state.raw<FrameInfo[]>([]);
  /** Scans still waiting for their answers; drops are taken while one runs, so they overlap. */
  private outstanding = $state(0);
  scanCounts = $state.raw<ScanCounts | null>(null);

  readonly isScanning = $derived(this.outstanding > 0);
  readonly okLights = $derived(this.lights.filter(isOk));
  readonly okDarks = $derived(this.darks.filter(isOk));
  readonly shown = $derived(page.bucket === "lights" ? this.lights : this.darks);
  readonly shownErrors = $derived(this.shown.filter((r) => !isOk(r)).length);

  list(bucket: Bucket): FrameInfo[] {
    return bucket === "lights" ? this.lights : this.darks;
  }

  setList(bucket: Bucket, rows: FrameInfo[]): void {
    if (bucket === "lights") this.lights = rows;
    else this.darks = rows;
  }

  /** Scans the paths and merges the answer into the bucket shown when the scan began. */
  async scanIntoBucket(paths: string[]): Promise<void> {
    const target = page.bucket;
    this.outstanding++;
    this.scanCounts = null;
    const channel = new Channel<ScanProgress>((m) => {
      this.scanCounts = { done: m.done, total: m.total };
    });
    try {
      const answer = await call("scan_paths", { paths, onEvent: channel });
      const merged = mergeRows(this.list(target), answer);
      this.setList(target, merged.rows);
      // New lights have not been searched for trails.
      if (target === "lights" && merged.added + merged.errors > 0) quality.switchTrailsOff();
      if (merged.added + merged.errors > 0) showStep("frames");
      showInfo(translate("scanSummary", { added: merged.added, dupes: merged.dupes, errors: merged.errors }));
    } catch (e) {
      showError(ErrorPrefix.scan, e);
    } finally {
      // Deliveries travel apart from the answer; a late one must not bring the counts back.
      channel.onmessage = null;
      this.outstanding--;
      if (this.outstanding === 0) this.scanCounts = null;
    }
  }

  /**
   * A loaded project's lists: each is rebuilt by a scan of its paths, lights first, or emptied
   * when it has none. An answer is applied only while `current()` holds (a later load wins).
   * Rejects with the first scan's failure.
   */
  async replaceLists(lights: readonly string[], darks: readonly string[], current: () => boolean): Promise<void> {
    this.outstanding++;
    this.scanCounts = null;
    try {
      await this.rescan("lights", lights, current);
      await this.rescan("darks", darks, current);
    } finally {
      this.outstanding--;
      if (this.outstanding === 0) this.scanCounts = null;
    }
  }

  private async rescan(bucket: Bucket, paths: readonly string[], current: () => boolean): Promise<void> {
    if (paths.length === 0) {
      if (current()) this.setList(bucket, []);
      return;
    }
    const channel = new Channel<ScanProgress>((m) => {
      if (current()) this.scanCounts = { done: m.done, total: m.total };
    });
    try {
      const answer = await call("scan_paths", { paths: [...paths], onEvent: channel });
      if (current()) this.setList(bucket, sortFrameRows([...answer]));
    } finally {
      channel.onmessage = null;
    }
  }

  /** The open dialog for images, then a scan of what was chosen. */
  async pickImages(): Promise<void> {
    let paths: string[];
    try {
      const groups = await call("supported_extensions");
      const filters = [
        { name: translate("imagesFilter"), extensions: groups.flatMap((g) => g.extensions) },
        ...groups.map((g) => ({ name: g.name, extensions: [...g.extensions] })),
      ];
      const chosen = await openDialog({ multiple: true, filters });
      if (chosen === null) return;
      paths = Array.isArray(chosen) ? chosen : [chosen];
    } catch (e) {
      showError(ErrorPrefix.open, e);
      return;
    }
    if (paths.length > 0) await this.scanIntoBucket(paths);
  }

  removeFrame(path: string): void {
    const bucket = page.bucket;
    this.setList(
      bucket,
      this.list(bucket).filter((r) => r.path !== path),
    );
  }

  clearBucket(): void {
    if (page.bucket === "lights") {
      quality.clearLights();
      grid.clearSelection();
      brushes.clearForLights();
    }
    this.setList(page.bucket, []);
    grid.scrollTo(0);
  }

  /** Also for the bucket already shown: the selection and focus go, the grid shows its top. */
  switchBucket(bucket: Bucket): void {
    showBucket(bucket);
    grid.clearAll();
    grid.scrollTo(0);
  }
}

export const frames = new FrameLists();

/** The scan state as the drop zone and the list show it. */
export function scanStateText(counts: ScanCounts | null): string {
  return counts ? translate("scanningN", { done: counts.done, total: counts.total }) : translate("scanning");
}
