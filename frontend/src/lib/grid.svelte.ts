// The thumbnail grid's own state: its size step, the selection with its anchor and keyboard
// focus, the scroll box's size and offset, and the geometry that places the cells.

/** Lengths in CSS pixels; the display's pixel ratio plays no part. */
export const GRID_PAD = 16;
export const GRID_GAP = 10;
export const CAPTION = 44;
export const MIN_CELL = 40;
/** Rows kept in the document above and below the visible part. */
const SPARE_ROWS = 2;

export const GRID_STEP_MIN = 2;
export const GRID_STEP_MAX = 9;
export const GRID_STEP_START = 5;

export interface GridGeometry {
  columns: number;
  /** Cell width. */
  cell: number;
  /** Height of the thumbnail box. */
  thumb: number;
  /** Row pitch: thumbnail, caption and gap. */
  pitch: number;
}

export function gridGeometry(width: number, step: number): GridGeometry {
  const columns = 11 - step;
  const cell = Math.max(MIN_CELL, Math.floor((width - 2 * GRID_PAD - GRID_GAP * (columns - 1)) / columns));
  const thumb = Math.round(0.68 * cell);
  return { columns, cell, thumb, pitch: thumb + CAPTION + GRID_GAP };
}

export function rowCount(g: GridGeometry, n: number): number {
  return Math.ceil(n / g.columns);
}

export function contentHeight(g: GridGeometry, n: number): number {
  return 2 * GRID_PAD + rowCount(g, n) * g.pitch;
}

export function cellPlace(g: GridGeometry, index: number): { left: number; top: number } {
  return {
    left: GRID_PAD + (index % g.columns) * (g.cell + GRID_GAP),
    top: GRID_PAD + Math.floor(index / g.columns) * g.pitch,
  };
}

/** The rows in the document: `first` up to, not including, `end`. */
export function renderedRows(g: GridGeometry, n: number, scroll: number, height: number): { first: number; end: number } {
  const first = Math.max(0, Math.floor(scroll / g.pitch) - SPARE_ROWS);
  const end = Math.min(rowCount(g, n), Math.ceil((scroll + height) / g.pitch) + SPARE_ROWS);
  return { first, end: Math.max(first, end) };
}

/** Three edges only, so a file has few distinct thumbnails however the cell width changes. */
export function thumbEdge(cell: number): 320 | 640 | 1280 {
  return cell <= 320 ? 320 : cell <= 640 ? 640 : 1280;
}

/** The scroll offset that shows the row of `index`, or `scroll` when it is in view already. */
export function offsetShowing(g: GridGeometry, index: number, scroll: number, height: number): number {
  const y = cellPlace(g, index).top;
  if (y < scroll) return Math.max(0, y - GRID_PAD);
  if (y + g.pitch > scroll + height) return y + g.pitch - height + GRID_PAD;
  return scroll;
}

const NOTHING: ReadonlySet<string> = new Set();

class GridState {
  gridStep = $state(GRID_STEP_START);
  /** Replaced whole on every change. */
  selection = $state.raw<ReadonlySet<string>>(NOTHING);
  selectionAnchor = $state<string | null>(null);
  focusPath = $state<string | null>(null);
  /** The scroll box's client size, following every resize. */
  box = $state.raw<{ w: number; h: number }>({ w: 0, h: 0 });
  /** The scroll box's offset; the view keeps the element and this value equal. */
  scroll = $state(0);

  readonly geometry = $derived(gridGeometry(this.box.w, this.gridStep));

  selectOnly(path: string): void {
    this.selection = new Set([path]);
    this.selectionAnchor = path;
    this.focusPath = path;
  }

  toggleSelected(path: string): void {
    const next = new Set(this.selection);
    if (!next.delete(path)) next.add(path);
    this.selection = next;
    this.selectionAnchor = path;
    this.focusPath = path;
  }

  /** A new selection in the given order; anchor and focus are the caller's. */
  setSelection(paths: Iterable<string>): void {
    this.selection = new Set(paths);
  }

  /** A range: the anchor stays, or becomes `from` when there is none; `to` takes the focus. */
  selectRange(paths: Iterable<string>, from: string, to: string): void {
    this.setSelection(paths);
    if (this.selectionAnchor === null) this.selectionAnchor = from;
    this.focusPath = to;
  }

  /** Ctrl+A: every path, anchored at the first; the focus stays. */
  selectEvery(paths: readonly string[]): void {
    this.setSelection(paths);
    this.selectionAnchor = paths.length > 0 ? paths[0] : null;
  }

  focus(path: string | null): void {
    this.focusPath = path;
  }

  /** Selection and anchor; the focus stays. */
  clearSelection(): void {
    this.selection = NOTHING;
    this.selectionAnchor = null;
  }

  clearAll(): void {
    this.clearSelection();
    this.focusPath = null;
  }

  setGridStep(step: number): void {
    this.gridStep = Math.min(GRID_STEP_MAX, Math.max(GRID_STEP_MIN, Math.round(step)));
  }

  /** Ctrl+wheel: a step up enlarges the cells, any other makes them smaller. */
  wheelStep(deltaY: number): void {
    this.setGridStep(this.gridStep + (deltaY < 0 ? 1 : -1));
  }

  measure(w: number, h: number): void {
    if (w !== this.box.w || h !== this.box.h) this.box = { w, h };
  }

  scrollTo(y: number): void {
    this.scroll = Math.max(0, y);
  }

  /** Scrolls the row of a view-list index into view. */
  reveal(index: number): void {
    this.scroll = offsetShowing(this.geometry, index, this.scroll, this.box.h);
  }
}

export const grid = new GridState();
