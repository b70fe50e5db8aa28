// The preview box's view: fit, 100 % and beyond, the pan, and the full-resolution image that
// stands in for the small preview while zoomed in.

import { coalesced } from "./coalesce";
import { call } from "./commands";
import { translate } from "./i18n";
import { ErrorPrefix, page, showError } from "./page.svelte";
import { run, type Size } from "./run.svelte";
import { previewUrl } from "./urls";

/** Scale 1 is the fitted view; a fitted point p from the box centre shows at (x, y) + scale × p. */
export interface Zoom {
  scale: number;
  x: number;
  y: number;
}

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

const FIT: Zoom = { scale: 1, x: 0, y: 0 };
export const WHEEL_RATE = 0.0015;
const PLATE_MS = 1600;

class PreviewView {
  fullPreviewUrl = $state<string | null>(null);
  zoom = $state.raw<Zoom>(FIT);
  boxSize = $state.raw<{ w: number; h: number }>({ w: 0, h: 0 });
  zoomPlateShown = $state(false);
  /** Where the fitted image lies inside the box; the brush overlay is placed on it. */
  overlayRect = $state.raw<Rect>({ left: 0, top: 0, width: 0, height: 0 });

  private plateTimer: ReturnType<typeof setTimeout> | null = null;

  readonly fitSize = $derived(fitted(this.boxSize.w, this.boxSize.h, run.resultSize.w, run.resultSize.h));
  readonly oneToOneScale = $derived(this.fitSize.w > 0 ? run.resultSize.w / this.fitSize.w : 0);
  readonly maxScale = $derived(Math.max(8, 2 * this.oneToOneScale));

  readonly zoomLabel = $derived(
    this.zoom.scale > 1 && this.oneToOneScale > 0
      ? translate("zoomPct", { v: Math.round((100 * this.zoom.scale) / this.oneToOneScale) })
      : translate("zoomFit"),
  );
  readonly zoomTip = $derived(translate(this.zoom.scale > 1 ? "zoomToFit" : "zoomTo100"));

  /** The full-resolution image only above fit; at fit the small preview the run keeps current. */
  readonly imageSrc = $derived(
    this.zoom.scale > 1 && this.fullPreviewUrl !== null ? this.fullPreviewUrl : run.previewUrl,
  );

  fitView(): void {
    this.zoom = FIT;
  }

  showZoomPlate(): void {
    this.zoomPlateShown = true;
    if (this.plateTimer !== null) clearTimeout(this.plateTimer);
    this.plateTimer = setTimeout(() => {
      this.plateTimer = null;
      this.zoomPlateShown = false;
    }, PLATE_MS);
  }

  /** The image may move until its edge meets the box's edge, not at all where it is smaller. */
  clampPan(): void {
    const { scale, x, y } = this.zoom;
    const mx = Math.max(0, (this.fitSize.w * scale - this.boxSize.w) / 2);
    const my = Math.max(0, (this.fitSize.h * scale - this.boxSize.h) / 2);
    const cx = Math.min(mx, Math.max(-mx, x));
    const cy = Math.min(my, Math.max(-my, y));
    if (cx !== x || cy !== y) this.zoom = { scale, x: cx, y: cy };
  }

  /** Zooms by `factor` about the pointer, which keeps the point under it in place. */
  zoomAt(px: number, py: number, factor: number, box: Rect | null): void {
    if (box === null || this.fitSize.w <= 0) return;
    const old = this.zoom.scale;
    let next = Math.min(this.maxScale, Math.max(1, old * factor));
    const one = this.oneToOneScale;
    // A step across 100 % stops there.
    if (one > 1 && (old - one) * (next - one) < 0) next = one;
    this.showZoomPlate();
    if (next === old) return;
    const dx = px - (box.left + box.width / 2);
    const dy = py - (box.top + box.height / 2);
    const r = next / old;
    this.zoom = { scale: next, x: dx - (dx - this.zoom.x) * r, y: dy - (dy - this.zoom.y) * r };
    if (next === 1) this.fitView();
    this.clampPan();
    if (next > 1) void this.requestFullPreview();
  }

  /** One result pixel on one layout pixel. */
  zoomTo100(): void {
    this.zoom = { scale: this.oneToOneScale, x: 0, y: 0 };
    this.clampPan();
    this.showZoomPlate();
    void this.requestFullPreview();
  }

  /** Space: back to fit from any zoom, else 100 % once there is a result to look at. */
  toggle100(): void {
    if (this.zoom.scale > 1) {
      this.fitView();
      this.showZoomPlate();
    } else if (run.resultReady && run.previewUrl !== null && this.fitSize.w > 0) {
      this.zoomTo100();
    }
  }

  /** Esc while zoomed in; false when the key was not used. */
  escape(): boolean {
    if (this.zoom.scale <= 1) return false;
    this.fitView();
    this.showZoomPlate();
    return true;
  }

  panTo(x: number, y: number): void {
    this.zoom = { scale: this.zoom.scale, x, y };
    this.clampPan();
  }

  /** A new box size from the element; keeps `boxSize` and `overlayRect` current. */
  measure(w: number, h: number): void {
    if (run.resultSize.w <= 0 || run.resultSize.h <= 0) return;
    if (w !== this.boxSize.w || h !== this.boxSize.h) this.boxSize = { w, h };
    const rect = fittedRect({ w, h }, run.resultSize.w, run.resultSize.h);
    if (rect.width <= 0) return;
    const o = this.overlayRect;
    if (rect.left !== o.left || rect.top !== o.top || rect.width !== o.width || rect.height !== o.height) {
      this.overlayRect = rect;
    }
  }

  /**
   * Asks for the full-resolution rendering of the current job. One call at a time; requests
   * during it lead to exactly one more, for the job current then.
   */
  readonly requestFullPreview = coalesced(async () => {
    const job = page.jobId;
    if (job === null || !run.resultReady) return;
    try {
      const version = await call("render_full_preview", { job });
      if (page.jobId === job) this.fullPreviewUrl = previewUrl(job, version, true);
    } catch (e) {
      if (page.jobId === job) showError(ErrorPrefix.preview, e);
    }
  });
}

/** The result's size fitted into the box, enlarged too when it is smaller. */
export function fitted(boxW: number, boxH: number, w: number, h: number): { w: number; h: number } {
  if (boxW <= 0 || boxH <= 0 || w <= 0 || h <= 0) return { w: 0, h: 0 };
  const f = Math.min(boxW / w, boxH / h);
  return { w: w * f, h: h * f };
}

/** Where a picture of w × h lies when fitted into the box: centred, all zero when either is empty. */
export function fittedRect(box: Size, w: number, h: number): Rect {
  const f = fitted(box.w, box.h, w, h);
  if (f.w <= 0) return { left: 0, top: 0, width: 0, height: 0 };
  return { left: (box.w - f.w) / 2, top: (box.h - f.h) / 2, width: f.w, height: f.h };
}

export const view = new PreviewView();
