// The rows the grid shows (the view list) and the operations that work on them: range and
// whole-list selection, the include targets, moving the focus, and moving the selected frames
// to the other list.

import type { FrameInfo } from "./backend";
import { frames, isOk, sortFrameRows, type OkFrame } from "./frames.svelte";
import { grid } from "./grid.svelte";
import { translate } from "./i18n";
import { page, showInfo } from "./page.svelte";
import { quality } from "./quality.svelte";
import { series } from "./series.svelte";

function indexByPath(rows: readonly FrameInfo[]): ReadonlyMap<string, number> {
  const index = new Map<string, number>();
  for (let i = 0; i < rows.length; i++) index.set(rows[i].path, i);
  return index;
}

class ViewList {
  /** Darks: the whole list; Lights: the rows the view filter lets through, error rows included. */
  readonly rows: FrameInfo[] = $derived.by(() => {
    if (page.bucket === "darks") return frames.darks;
    switch (quality.viewFilter) {
      case "flagged":
        return frames.lights.filter((r) => quality.hasFlags(r.path));
      case "excluded":
        return frames.lights.filter((r) => quality.excluded.has(r.path));
      default:
        return frames.lights;
    }
  });
  readonly index = $derived(indexByPath(this.rows));
  /** The loupe's set. */
  readonly okRows: OkFrame[] = $derived(this.rows.filter(isOk));
  readonly okIndex = $derived(indexByPath(this.okRows));

  indexOf(path: string | null): number {
    return path === null ? -1 : (this.index.get(path) ?? -1);
  }
}

export const viewList = new ViewList();

export function selectRange(path: string): void {
  const start = grid.selectionAnchor ?? grid.focusPath ?? path;
  const a = viewList.indexOf(start);
  const b = viewList.indexOf(path);
  if (a < 0 || b < 0) {
    grid.selectOnly(path);
    return;
  }
  const rows = viewList.rows;
  const paths: string[] = [];
  for (let i = Math.min(a, b); i <= Math.max(a, b); i++) paths.push(rows[i].path);
  grid.selectRange(paths, start, path);
}

/** Ctrl+A: the whole view list, anchored at its first row. */
export function selectAll(): void {
  grid.selectEvery(viewList.rows.map((r) => r.path));
}

/**
 * The selection, or the focus alone when nothing is selected; of these the ok rows of the view
 * list that are not of another size, in view-list order.
 */
export function includeTargets(): string[] {
  const wanted = grid.selection.size > 0 ? grid.selection : new Set(grid.focusPath === null ? [] : [grid.focusPath]);
  const out: string[] = [];
  for (const row of viewList.rows) {
    if (wanted.has(row.path) && isOk(row) && !series.sizeMismatch.has(row.path)) out.push(row.path);
  }
  return out;
}

/** Space in Lights: all targets back in when every one is out, otherwise all of them out. */
export function toggleTargetsIncluded(): void {
  const targets = includeTargets();
  if (targets.length === 0) return;
  quality.setIncluded(
    targets,
    targets.every((p) => quality.excluded.has(p)),
  );
}

/** A cell's include box changed: a multi-selection holding the cell acts as a whole. */
export function includeBoxChanged(path: string, checked: boolean): void {
  const whole = grid.selection.size > 1 && grid.selection.has(path);
  quality.setIncluded(whole ? includeTargets() : [path], checked);
}

export type KeyMode = "select" | "extend" | "keep";

/** Moves the focus by `step` rows of the view list and scrolls it into view. */
export function moveFocus(step: number, mode: KeyMode): void {
  const rows = viewList.rows;
  if (rows.length === 0) return;
  const at = viewList.indexOf(grid.focusPath);
  const index = at < 0 ? 0 : Math.min(rows.length - 1, Math.max(0, at + step));
  const path = rows[index].path;
  if (mode === "select") grid.selectOnly(path);
  else if (mode === "extend") selectRange(path);
  else grid.focus(path);
  grid.reveal(index);
}

/** Gives the focus to a path of the view list, else to its first row, and shows it. */
export function focusOrFirst(path: string | null): void {
  const rows = viewList.rows;
  let index = viewList.indexOf(path);
  if (index < 0) index = rows.length > 0 ? 0 : -1;
  grid.focus(index < 0 ? null : rows[index].path);
  if (index >= 0) grid.reveal(index);
}

/**
 * The selected frames leave the shown list for the other one; a frame the other list holds
 * already just leaves. Hidden selected frames move too.
 */
export function moveSelection(): void {
  const chosen = grid.selection;
  if (chosen.size === 0) return;
  const from = page.bucket;
  const to = from === "lights" ? "darks" : "lights";
  const there = new Set(frames.list(to).map((r) => r.path));
  const moved: FrameInfo[] = [];
  const remaining: FrameInfo[] = [];
  for (const row of frames.list(from)) {
    if (!chosen.has(row.path)) remaining.push(row);
    else if (!there.has(row.path)) moved.push(row);
  }
  frames.setList(to, sortFrameRows([...frames.list(to), ...moved]));
  frames.setList(from, remaining);
  // Frames arriving in Lights have no trail analysis, so trail removal goes off.
  if (from === "lights") quality.forgetLights(chosen);
  else if (moved.length > 0) quality.switchTrailsOff();
  grid.clearAll();
  showInfo(translate("moveDone", { n: moved.length }));
}

/** The cell menu's one item, labelled in the language of the moment it opens. */
export function moveItemLabel(): string {
  const key = page.bucket === "lights" ? "moveToDarks" : "moveToLights";
  return translate(key, { n: grid.selection.size });
}
