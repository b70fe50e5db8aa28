// The brush strokes as plain data: how a pointer maps onto the stack, the geometry of erasing
// and of straight segments, how much of a frame the strokes cover, and the undo snapshots.
// No state lives here; the brushes store keeps it.

export type Point = [number, number];

/** One brush stroke: a polyline in full-resolution pixels of the stack. */
export interface Stroke {
  points: Point[];
  radius: number;
  /** The dark brush's: frames are averaged inside it instead of stacked. */
  calm: boolean;
}

export const RADIUS_MIN = 6;
export const RADIUS_MAX = 120;
export const RADIUS_START = 20;
/** Radius change per Shift+wheel notch. */
export const RADIUS_WHEEL_STEP = 2;
/** Least pointer travel, in layout pixels, before a freehand stroke takes another point. */
export const MIN_TRAVEL = 2;
export const UNDO_DEPTH = 30;
/** Coverage at which a run start warns. */
export const COVERAGE_WARN = 0.15;
/** The coverage grid's largest and smallest cell, as parts of the frame's longer side. */
const COARSEST_CELLS = 96;
const FINEST_CELLS = 4096;

/** A coordinate rounded to one decimal, as strokes keep them. */
export function round1(v: number): number {
  return Math.round(v * 10) / 10;
}

export interface PointerPlace {
  /** In the overlay's layout pixels, without the zoom. */
  layout: { x: number; y: number };
  /** In full-resolution pixels of the stack. */
  point: Point;
}

/**
 * Where a pointer at (clientX, clientY) lies over an overlay whose on-screen box (zoom included)
 * is `box` and whose layout width is `layoutWidth`, over a result `resultWidth` pixels wide.
 */
export function pointerPlace(
  box: { left: number; top: number; width: number },
  layoutWidth: number,
  resultWidth: number,
  clientX: number,
  clientY: number,
): PointerPlace {
  const ox = clientX - box.left;
  const oy = clientY - box.top;
  const k = box.width === 0 ? 1 : resultWidth / box.width;
  const z = layoutWidth === 0 ? 1 : box.width / layoutWidth;
  return { layout: { x: ox / z, y: oy / z }, point: [round1(ox * k), round1(oy * k)] };
}

function distance(ax: number, ay: number, bx: number, by: number): number {
  return Math.hypot(ax - bx, ay - by);
}

/** From `p` to the nearest point of the segment a–b; a segment of length 0 is its start. */
export function pointSegmentDistance(p: Point, a: Point, b: Point): number {
  const dx = b[0] - a[0];
  const dy = b[1] - a[1];
  const len2 = dx * dx + dy * dy;
  if (len2 === 0) return distance(p[0], p[1], a[0], a[1]);
  const t = Math.min(1, Math.max(0, ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / len2));
  return distance(p[0], p[1], a[0] + t * dx, a[1] + t * dy);
}

function orientation(a: Point, b: Point, c: Point): number {
  return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

/** 0 when a–b and c–d properly cross, else the least distance of an end point to the other. */
export function segmentDistance(a: Point, b: Point, c: Point, d: Point): number {
  const crosses = orientation(a, b, c) * orientation(a, b, d) < 0 && orientation(c, d, a) * orientation(c, d, b) < 0;
  if (crosses) return 0;
  return Math.min(
    pointSegmentDistance(a, c, d),
    pointSegmentDistance(b, c, d),
    pointSegmentDistance(c, a, b),
    pointSegmentDistance(d, a, b),
  );
}

/**
 * The strokes with what lies within reach of the eraser's path a–b removed: points under it go,
 * and a stroke is cut where one of its segments passes under it. Answers `strokes` itself when
 * nothing was touched.
 */
export function eraseAlong(strokes: readonly Stroke[], a: Point, b: Point, eraserRadius: number): readonly Stroke[] {
  const out: Stroke[] = [];
  let touched = false;
  for (const stroke of strokes) {
    const reach = eraserRadius + stroke.radius;
    const pts = stroke.points;
    let piece: Point[] = [];
    const endPiece = () => {
      if (piece.length > 0) out.push({ points: piece, radius: stroke.radius, calm: stroke.calm });
      piece = [];
    };
    for (let i = 0; i < pts.length; i++) {
      if (pointSegmentDistance(pts[i], a, b) <= reach) {
        touched = true;
        endPiece();
        continue;
      }
      piece.push(pts[i]);
      if (i + 1 < pts.length && segmentDistance(pts[i], pts[i + 1], a, b) <= reach) {
        touched = true;
        endPiece();
      }
    }
    endPiece();
  }
  return touched ? out : strokes;
}

/** The end of a straight segment from `start` toward `p`, turned to the nearest multiple of 45°. */
export function snap45(start: Point, p: Point): Point {
  const dx = p[0] - start[0];
  const dy = p[1] - start[1];
  const len = Math.hypot(dx, dy);
  if (len === 0) return p;
  const step = Math.PI / 4;
  const angle = Math.round(Math.atan2(dy, dx) / step) * step;
  return [round1(start[0] + len * Math.cos(angle)), round1(start[1] + len * Math.sin(angle))];
}

/** The coverage grid of a w × h frame whose thinnest stroke has radius `rmin`. */
export function coverageGrid(w: number, h: number, rmin: number): { cell: number; cols: number; rows: number } {
  const long = Math.max(w, h);
  const cell = Math.max(Math.min(long / COARSEST_CELLS, rmin / 2), long / FINEST_CELLS);
  return { cell, cols: Math.max(1, Math.ceil(w / cell)), rows: Math.max(1, Math.ceil(h / cell)) };
}

function clampIndex(v: number, last: number): number {
  return Math.min(last, Math.max(0, v));
}

/** The share of a w × h frame that the strokes cover, 0..1; both kinds count. */
export function strokeCoverage(strokes: readonly Stroke[], w: number, h: number): number {
  if (strokes.length === 0 || !(w > 0) || !(h > 0)) return 0;
  let rmin = Infinity;
  for (const s of strokes) rmin = Math.min(rmin, s.radius);
  const { cell, cols, rows } = coverageGrid(w, h, rmin);
  const marked = new Uint8Array(cols * rows);
  let count = 0;
  for (const s of strokes) {
    const r = s.radius;
    for (let i = 0; i < s.points.length; i++) {
      const a = s.points[i];
      const b = s.points[i + 1] ?? a;
      const x0 = clampIndex(Math.floor((Math.min(a[0], b[0]) - r) / cell), cols - 1);
      const x1 = clampIndex(Math.floor((Math.max(a[0], b[0]) + r) / cell), cols - 1);
      const y0 = clampIndex(Math.floor((Math.min(a[1], b[1]) - r) / cell), rows - 1);
      const y1 = clampIndex(Math.floor((Math.max(a[1], b[1]) + r) / cell), rows - 1);
      for (let row = y0; row <= y1; row++) {
        for (let col = x0; col <= x1; col++) {
          const at = row * cols + col;
          if (marked[at] !== 0) continue;
          if (pointSegmentDistance([(col + 0.5) * cell, (row + 0.5) * cell], a, b) <= r) {
            marked[at] = 1;
            count++;
          }
        }
      }
    }
  }
  return count / (cols * rows);
}

/** A deep copy of plain stroke records. */
export function copyStrokes(strokes: readonly Stroke[]): Stroke[] {
  return strokes.map((s) => ({ points: s.points.map(([x, y]) => [x, y] as Point), radius: s.radius, calm: s.calm }));
}

/**
 * A snapshot of the list. A stroke is never changed once it is in the list (painting, erasing,
 * undo and loading all make new ones), so the list's own array is all a snapshot needs: a deep
 * copy of ten thousand strokes costs the page tens of milliseconds at every change.
 */
export function snapshotStrokes(strokes: readonly Stroke[]): Stroke[] {
  return strokes.slice();
}

function samePoints(a: readonly Point[], b: readonly Point[]): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    if (a[i][0] !== b[i][0] || a[i][1] !== b[i][1]) return false;
  }
  return true;
}

/** The two lists would give the same JSON text: compared without writing it. */
export function sameStrokes(a: readonly Stroke[], b: readonly Stroke[]): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i];
    const y = b[i];
    if (x === y) continue;
    if (x.radius !== y.radius || x.calm !== y.calm || !samePoints(x.points, y.points)) return false;
  }
  return true;
}

/** The list with `snapshot` appended, the oldest entries beyond the undo depth dropped. */
export function pushSnapshot(list: readonly Stroke[][], snapshot: Stroke[]): Stroke[][] {
  const next = [...list, snapshot];
  return next.length > UNDO_DEPTH ? next.slice(next.length - UNDO_DEPTH) : next;
}

/** The radius after one Shift+wheel notch: up for a wheel turned away, held in its bounds. */
export function wheelRadius(radius: number, deltaY: number): number {
  const next = radius + (deltaY < 0 ? RADIUS_WHEEL_STEP : -RADIUS_WHEEL_STEP);
  return Math.min(RADIUS_MAX, Math.max(RADIUS_MIN, next));
}
