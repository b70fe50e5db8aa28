// Small helpers that several areas share: remaining-time estimates and their texts, the texts
// of the preparation phases, capture times, the date stamp of default file names, and the last
// component of a path.

import { translate, type TextKey } from "./i18n";

interface Sample {
  done: number;
  time: number;
}

const MAX_SAMPLES = 256;
const MIN_SAMPLES = 8;
const WINDOW_MS = 30_000;

/** Estimates the seconds left from the recent rate of progress. */
export class EtaEstimator {
  private samples: Sample[] = [];

  reset(): void {
    this.samples = [];
  }

  /** Seconds left, or null while there is too little to go on. */
  push(done: number, remaining: number, now: number): number | null {
    const s = this.samples;
    s.push({ done, time: now });
    if (s.length > MAX_SAMPLES) s.shift();
    // Keep a few samples however old, so a slow phase still has a base.
    while (s.length > MIN_SAMPLES && now - s[0].time > WINDOW_MS) s.shift();
    const base = s[0];
    const items = done - base.done;
    const elapsed = now - base.time;
    if (items < 6 || elapsed < 2000 || remaining <= 0) return null;
    return (remaining * elapsed) / items / 1000;
  }
}

/**
 * "h h m min" or "m min". The total is rounded to whole minutes before it is split, so 59.5
 * minutes and more read as the next hour rather than as "60 min" or "1 h 60 min".
 */
export function durationText(seconds: number): string {
  const total = Math.round(seconds / 60);
  const h = Math.floor(total / 60);
  const m = total - h * 60;
  return h > 0 ? translate("durHM", { h, m }) : translate("durM", { m });
}

/** "left: ~…", or "left: —" without an estimate. */
export function remainingText(seconds: number | null): string {
  if (seconds === null) return translate("etaLeft", { t: "—" });
  const short =
    seconds < 55
      ? translate("durS", { s: Math.max(5, Math.ceil(seconds / 5) * 5) })
      : durationText(seconds);
  return translate("etaLeft", { t: `~${short}` });
}

const PHASE_TEXT: ReadonlyMap<string, TextKey> = new Map([
  ["master_dark", "statusMasterDark"],
  ["hot_map", "statusHotMap"],
  ["streaks", "statusStreaks"],
]);

/** A preparation phase of a run or a video as text with its frame count; null for another phase. */
export function phaseText(phase: string, count: number): string | null {
  const key = PHASE_TEXT.get(phase);
  return key === undefined ? null : translate(key, { n: count });
}

const CAPTURE_TIME = /^(\d{4})[:-](\d{2})[:-](\d{2})[ T](\d{2}):(\d{2}):(\d{2})/;

/** A `taken_at` text as seconds of universal time; null when it does not read as one. */
export function captureSeconds(takenAt: string | null): number | null {
  const m = takenAt === null ? null : CAPTURE_TIME.exec(takenAt);
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number);
  const ms = Date.UTC(y, mo - 1, d, h, mi, s);
  return Number.isFinite(ms) ? ms / 1000 : null;
}

const two = (n: number) => String(n).padStart(2, "0");

/** Local date and time as 20240611_2315. */
export function fileStamp(date: Date = new Date()): string {
  const day = `${String(date.getFullYear()).padStart(4, "0")}${two(date.getMonth() + 1)}${two(date.getDate())}`;
  return `${day}_${two(date.getHours())}${two(date.getMinutes())}`;
}

/** The text after the last "/" or "\". */
export function baseName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

/**
 * A file name in two parts for a caption that may be cut: the head, which gives way to an
 * ellipsis, and the tail, which always shows. Frames of one series differ at the end of their
 * names (the counter and the extension), so that is the part kept.
 */
export function nameParts(name: string): { head: string; tail: string } {
  const keep = Math.min(10, Math.floor(name.length / 2));
  return { head: name.slice(0, name.length - keep), tail: name.slice(name.length - keep) };
}

/** Resolves in a later task of the event loop, so the page can paint and take input between. */
export function nextTask(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}
