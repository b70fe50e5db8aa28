// Drawing the brush overlay: the strokes in their kind's colour, the band of a straight erase
// and the cursor ring. Takes everything it draws as values, so a test can hand it a recorder.

import type { StraightSegment } from "./brushes.svelte";
import type { Point, Stroke } from "./strokes";

export const TRAIL_FILL = "rgba(255, 64, 64, 0.45)";
export const CALM_FILL = "rgba(64, 160, 255, 0.40)";
export const TRAIL_RING = "rgb(255, 96, 96)";
export const CALM_RING = "rgb(96, 180, 255)";
export const RING_HALO = "rgba(0, 0, 0, 0.6)";
export const ERASE_BAND = "rgba(255, 255, 255, 0.14)";
export const ERASE_LINE = "rgba(255, 255, 255, 0.8)";
/** The backing store grows with the zoom up to this factor, no further. */
export const MAX_ZOOM_DENSITY = 2.5;

/** The part of a 2D context the overlay uses. */
export type Painter = Pick<
  CanvasRenderingContext2D,
  | "setTransform"
  | "clearRect"
  | "beginPath"
  | "arc"
  | "moveTo"
  | "lineTo"
  | "fill"
  | "stroke"
  | "setLineDash"
  | "fillStyle"
  | "strokeStyle"
  | "lineWidth"
  | "lineCap"
  | "lineJoin"
>;

export interface OverlayScene {
  /** Layout size of the overlay. */
  width: number;
  height: number;
  /** The stack's full-resolution width. */
  resultWidth: number;
  /** Backing-store pixels per layout pixel. */
  density: number;
  zoom: number;
  visible: boolean;
  strokes: readonly Stroke[];
  pending: Stroke | null;
  segment: StraightSegment | null;
  cursor: { x: number; y: number } | null;
  radius: number;
  calm: boolean;
  erasing: boolean;
}

/** Backing-store pixels per layout pixel: the screen's density and the zoom, the zoom capped. */
export function overlayDensity(devicePixelRatio: number | undefined, zoom: number): number {
  return (devicePixelRatio || 1) * Math.min(MAX_ZOOM_DENSITY, zoom);
}

/** The backing store's size for a layout size at a density. */
export function backingSize(width: number, height: number, density: number): { w: number; h: number } {
  return { w: Math.max(1, Math.round(width * density)), h: Math.max(1, Math.round(height * density)) };
}

function drawStroke(ctx: Painter, stroke: Stroke, s: number): void {
  const colour = stroke.calm ? CALM_FILL : TRAIL_FILL;
  const [first, ...rest] = stroke.points;
  if (first === undefined) return;
  ctx.beginPath();
  if (rest.length === 0) {
    ctx.fillStyle = colour;
    ctx.arc(first[0] * s, first[1] * s, stroke.radius * s, 0, 2 * Math.PI);
    ctx.fill();
    return;
  }
  // One path per stroke, so a stroke does not darken where it crosses itself.
  ctx.strokeStyle = colour;
  ctx.lineWidth = 2 * stroke.radius * s;
  ctx.moveTo(first[0] * s, first[1] * s);
  for (const [x, y] of rest) ctx.lineTo(x * s, y * s);
  ctx.stroke();
}

function line(ctx: Painter, a: Point, b: Point, s: number): void {
  ctx.beginPath();
  ctx.moveTo(a[0] * s, a[1] * s);
  ctx.lineTo(b[0] * s, b[1] * s);
  ctx.stroke();
}

export function drawOverlay(ctx: Painter, scene: OverlayScene): void {
  const d = scene.density;
  ctx.setTransform(d, 0, 0, d, 0, 0);
  ctx.clearRect(0, 0, scene.width, scene.height);
  const s = scene.width / scene.resultWidth;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  ctx.setLineDash([]);
  if (scene.visible) {
    for (const stroke of scene.strokes) drawStroke(ctx, stroke, s);
    if (scene.pending) drawStroke(ctx, scene.pending, s);
  }
  const u = 1 / Math.max(1, scene.zoom);
  const seg = scene.segment;
  if (seg?.erase) {
    ctx.strokeStyle = ERASE_BAND;
    ctx.lineWidth = 2 * scene.radius * s;
    line(ctx, seg.start, seg.end, s);
    ctx.setLineDash([6 * u, 5 * u]);
    ctx.strokeStyle = ERASE_LINE;
    ctx.lineWidth = u;
    line(ctx, seg.start, seg.end, s);
    ctx.setLineDash([]);
  }
  const c = scene.cursor;
  if (c === null) return;
  ctx.setLineDash(scene.erasing ? [6 * u, 5 * u] : []);
  const ring = Math.max(1, scene.radius * s);
  for (const [width, colour] of [
    [3 * u, RING_HALO],
    [u, scene.calm ? CALM_RING : TRAIL_RING],
  ] as const) {
    ctx.beginPath();
    ctx.arc(c.x, c.y, ring, 0, 2 * Math.PI);
    ctx.lineWidth = width;
    ctx.strokeStyle = colour;
    ctx.stroke();
  }
  ctx.setLineDash([]);
}
