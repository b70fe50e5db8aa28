// The full-window viewer of one good frame of the view list: fitted or at 1:1 with a pan,
// paging through the list's ok rows.

import type { Point } from "./dom";
import type { OkFrame } from "./frames.svelte";
import { fittedRect, type Size } from "./geometry";
import { translate } from "./i18n";
import { quality } from "./quality.svelte";
import { series } from "./series.svelte";
import { focusOrFirst, viewList } from "./view-list.svelte";

export const FIT_EDGE = 1600;
export const FULL_EDGE = 16384;
export const BACKDROP_EDGE = 320;

/** A picture smaller than the box is centred; a larger one always covers the box. */
function clampAxis(v: number, box: number, size: number): number {
  return size <= box ? (box - size) / 2 : Math.min(0, Math.max(v, box - size));
}

export function clampPan(pan: Point, box: Size, pw: number, ph: number): Point {
  return { x: clampAxis(pan.x, box.w, pw), y: clampAxis(pan.y, box.h, ph) };
}

const clamp01 = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0.5);

class Loupe {
  path = $state<string | null>(null);
  oneToOne = $state(false);
  pan = $state.raw<Point>({ x: 0, y: 0 });

  /** Position in the loupe's set (the ok rows of the view list), −1 when the frame left it. */
  readonly index = $derived(this.path === null ? -1 : (viewList.okIndex.get(this.path) ?? -1));
  readonly row: OkFrame | null = $derived(this.index >= 0 ? viewList.okRows[this.index] : null);

  /** Only a good frame of the view list opens, and always fitted. */
  open(path: string): void {
    if (!viewList.okIndex.has(path)) return;
    this.path = path;
    this.fit();
  }

  /** The grid's focus takes the frame shown last, or the first row when that one is gone. */
  close(): void {
    if (this.path === null) return;
    const last = this.path;
    this.path = null;
    this.fit();
    focusOrFirst(last);
  }

  /** Next (+1) or previous (−1) frame of the set, wrapping at both ends; shown fitted. */
  page(step: number): void {
    const set = viewList.okRows;
    if (this.index < 0 || set.length === 0) return;
    this.path = set[(((this.index + step) % set.length) + set.length) % set.length].path;
    this.fit();
  }

  fit(): void {
    this.oneToOne = false;
    this.pan = { x: 0, y: 0 };
  }

  /** 1:1 with the picture's point at fractions (u, v) in the middle of the box. */
  zoomTo(u: number, v: number, box: Size): void {
    const row = this.row;
    if (!row) return;
    this.pan = clampPan({ x: box.w / 2 - u * row.width, y: box.h / 2 - v * row.height }, box, row.width, row.height);
    this.oneToOne = true;
  }

  /** A click at (px, py) inside the fitted box. */
  zoomAtPoint(px: number, py: number, box: Size): void {
    const row = this.row;
    if (!row) return;
    const r = fittedRect(box, row.width, row.height);
    this.zoomTo(clamp01((px - r.left) / r.width), clamp01((py - r.top) / r.height), box);
  }

  panTo(x: number, y: number, box: Size): void {
    const row = this.row;
    if (row) this.pan = clampPan({ x, y }, box, row.width, row.height);
  }
}

export const loupe = new Loupe();

/** The bar's details line for the frame at `index` of a set of `count`. */
export function loupeMeta(row: OkFrame, index: number, count: number): string {
  const parts = [`${row.width}×${row.height}`];
  if (row.taken_at) parts.push(`· ${row.taken_at}`);
  const flags = quality.flagText(row.path);
  const unreadable = quality.unreadableText(row.path);
  const ok = flags === null ? quality.okText(row.path) : null;
  if (flags !== null) parts.push(`· ▲ ${flags}`);
  else if (unreadable !== null) parts.push(`· ● ${unreadable}`);
  else if (ok !== null) parts.push(`· ✓ ${ok}`);
  const minutes = series.timeOutliers.get(row.path);
  if (minutes !== undefined) parts.push(`· 🕒 ${translate("timeOutlier", { m: minutes })}`);
  const expo = series.expoOutlierText(row.path);
  if (expo !== null) parts.push(`· ⚙ ${expo}`);
  return `${parts.join(" ")} · ${index + 1}/${count}`;
}
