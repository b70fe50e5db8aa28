// The series checks that the grid, the loupe and the Exclude group show: the size most frames
// share and the frames of another size, the frames far from the series in time, and the frames
// shot with another exposure. All of it follows from the Lights list alone.

import { frames, type OkFrame } from "./frames.svelte";
import { captureSeconds } from "./helpers";
import { decimalText, translate } from "./i18n";

/** Gaps up to this many seconds never split the series, however regular the rest of it is. */
const MIN_SPLIT_S = 600;
const SPLIT_FACTOR = 10;
const MIN_TIMED = 5;

const sizeText = (f: OkFrame) => `${f.width}×${f.height}`;

/** The size that the most frames share; on equal counts the larger area, then the first met. */
export function majoritySize(rows: readonly OkFrame[]): string | null {
  const counts = new Map<string, { n: number; area: number }>();
  for (const f of rows) {
    const key = sizeText(f);
    const c = counts.get(key);
    if (c) c.n++;
    else counts.set(key, { n: 1, area: f.width * f.height });
  }
  let best: string | null = null;
  let bestN = 0;
  let bestArea = 0;
  // A map walks its keys in insertion order, so a strict comparison keeps the first met.
  for (const [key, { n, area }] of counts) {
    if (n > bestN || (n === bestN && area > bestArea)) {
      best = key;
      bestN = n;
      bestArea = area;
    }
  }
  return best;
}

/**
 * Frames whose capture lies apart from the main part of the series, with their distance to it
 * in whole minutes. Gaps larger than ten times the usual one (at least ten minutes) cut the
 * series into segments; the longest segment, the earliest on a tie, is the main part.
 */
export function findTimeOutliers(rows: readonly OkFrame[]): Map<string, number> {
  const timed: { path: string; t: number }[] = [];
  for (const f of rows) {
    const t = captureSeconds(f.taken_at);
    if (t !== null) timed.push({ path: f.path, t });
  }
  const out = new Map<string, number>();
  if (timed.length < MIN_TIMED) return out;
  timed.sort((a, b) => a.t - b.t);
  const gaps: number[] = [];
  for (let i = 1; i < timed.length; i++) gaps.push(timed[i].t - timed[i - 1].t);
  const sorted = [...gaps].sort((a, b) => a - b);
  const limit = Math.max(SPLIT_FACTOR * sorted[Math.floor(sorted.length / 2)], MIN_SPLIT_S);
  // Segments as [first, end) index ranges of `timed`.
  const starts = [0];
  for (let i = 0; i < gaps.length; i++) if (gaps[i] > limit) starts.push(i + 1);
  if (starts.length < 2) return out;
  let main = 0;
  let mainLength = 0;
  for (let s = 0; s < starts.length; s++) {
    const length = (s + 1 < starts.length ? starts[s + 1] : timed.length) - starts[s];
    if (length > mainLength) {
      main = s;
      mainLength = length;
    }
  }
  const first = starts[main];
  const end = first + mainLength;
  const w = timed[first].t;
  const last = timed[end - 1].t;
  for (let i = 0; i < timed.length; i++) {
    if (i >= first && i < end) continue;
    const { path, t } = timed[i];
    out.set(path, Math.round((i < first ? w - t : t - last) / 60));
  }
  return out;
}

/** ISO, exposure and aperture as one comparable text; null for a frame that knows none of them. */
export function exposureKey(f: OkFrame): string | null {
  if (f.iso === null && f.exposure_s === null && f.aperture === null) return null;
  const iso = f.iso === null ? "?" : String(f.iso);
  const exposure = f.exposure_s === null ? "?" : f.exposure_s.toPrecision(3);
  const aperture = f.aperture === null ? "?" : f.aperture.toFixed(1);
  return `${iso}|${exposure}|${aperture}`;
}

/** A key as the badge reads it: "ISO 800 · 30 s · f/2.8", leaving out what is unknown. */
export function exposureText(key: string): string {
  const [iso, exposure, aperture] = key.split("|");
  const parts: string[] = [];
  if (iso !== "?") parts.push(`ISO ${iso}`);
  if (exposure !== undefined && exposure !== "?") {
    const x = Number(exposure);
    parts.push(x >= 0.5 ? `${decimalText(x, 0, 1)} s` : `1/${Math.round(1 / x)} s`);
  }
  if (aperture !== undefined && aperture !== "?") parts.push(`f/${decimalText(Number(aperture), 1)}`);
  return parts.join(" · ");
}

export interface ExposureOutliers {
  /** The key held by more than half of the frames that have one; null when none is. */
  majority: string | null;
  /** Frames with a key other than the majority's, with their own key. */
  outliers: ReadonlyMap<string, string>;
}

export function findExposureOutliers(rows: readonly OkFrame[]): ExposureOutliers {
  const keys: { path: string; key: string }[] = [];
  const counts = new Map<string, number>();
  for (const f of rows) {
    const key = exposureKey(f);
    if (key === null) continue;
    keys.push({ path: f.path, key });
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  let majority: string | null = null;
  let most = 0;
  for (const [key, n] of counts) {
    if (n > most) {
      majority = key;
      most = n;
    }
  }
  const outliers = new Map<string, string>();
  if (majority === null || most * 2 <= keys.length) return { majority: null, outliers };
  for (const { path, key } of keys) if (key !== majority) outliers.set(path, key);
  return { majority, outliers };
}

class SeriesChecks {
  readonly seriesSize: string | null = $derived(majoritySize(frames.okLights));
  /** Ok lights of another size than the series; they are never stacked. */
  readonly sizeMismatch: ReadonlySet<string> = $derived.by(() => {
    const out = new Set<string>();
    for (const f of frames.okLights) if (sizeText(f) !== this.seriesSize) out.add(f.path);
    return out;
  });
  readonly timeOutliers: ReadonlyMap<string, number> = $derived(findTimeOutliers(frames.okLights));
  readonly exposureOutliers: ExposureOutliers = $derived(findExposureOutliers(frames.okLights));

  /** The exposure badge's text; null when the frame is not an exposure outlier. */
  expoOutlierText(path: string): string | null {
    const { majority, outliers } = this.exposureOutliers;
    const own = outliers.get(path);
    if (own === undefined || majority === null) return null;
    return translate("expoOutlier", { own: exposureText(own), ref: exposureText(majority) });
  }

  /** Whether the include box and the loupe's include button show for a path of the shown list. */
  canInclude(lightsShown: boolean, path: string): boolean {
    return lightsShown && !this.sizeMismatch.has(path);
  }
}

export const series = new SeriesChecks();
