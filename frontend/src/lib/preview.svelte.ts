// The preview box's view: what it shows of the result (the run's preview, the look's rendering
// of it, the full-resolution image that stands in while zoomed in), fit, 100 % and beyond, and
// the pan.

import { coalesced } from "./coalesce";
import { call } from "./commands";
import { fitted, fittedRect, type Rect } from "./geometry";
import { translate } from "./i18n";
import { ErrorPrefix, showError } from "./page.svelte";
import { result } from "./result.svelte";
import { run } from "./run.svelte";
import { previewUrl } from "./urls";

/** Scale 1 is the fitted view; a fitted point p from the box centre shows at (x, y) + scale × p. */
export interface Zoom {
  scale: number;
  x: number;
  y: number;
}

const FIT: Zoom = { scale: 1, x: 0, y: 0 };
export const WHEEL_RATE = 0.0015;
const PLATE_MS = 1600;

/** A value that belongs to the result of one run. */
interface OfRun<T> {
  run: number;
  value: T;
}

const NO_RECT: Rect = { left: 0, top: 0, width: 0, height: 0 };

class PreviewView {
  boxSize = $state.raw<{ w: number; h: number }>({ w: 0, h: 0 });
  zoomPlateShown = $state(false);
  /** Where the fitted image lies inside the box; the brush overlay is placed on it. */
  overlayRect = $state.raw<Rect>(NO_RECT);

  // The zoom and the full-size image are kept with the run whose result they were made for: a
  // new run's result starts fitted and without one, and a refused start brings both back.
  private zoomOfRun = $state.raw<OfRun<Zoom>>({ run: 0, value: FIT });
  private fullOfRun = $state.raw<OfRun<string> | null>(null);
  /** The look's rendering of the run's preview numbered `basis`. */
  private developed = $state.raw<{ basis: number; url: string } | null>(null);

  private plateTimer: ReturnType<typeof setTimeout> | null = null;

  get zoom(): Zoom {
    return this.zoomOfRun.run === result.runNumber ? this.zoomOfRun.value : FIT;
  }

  set zoom(value: Zoom) {
    this.zoomOfRun = { run: result.runNumber, value };
  }

  /** The full-resolution preview of the shown result. */
  get fullPreviewUrl(): string | null {
    const full = this.fullOfRun;
    return full !== null && full.run === result.runNumber ? full.value : null;
  }

  set fullPreviewUrl(value: string | null) {
    this.fullOfRun = value === null ? null : { run: result.runNumber, value };
  }

  /** At fit: the look's rendering while the run's preview it was made from is the latest, else that preview. */
  readonly previewUrl: string | null = $derived(
    this.developed !== null && this.developed.basis === result.previewNumber ? this.developed.url : result.previewUrl,
  );

  readonly fitSize = $derived(fitted(this.boxSize.w, this.boxSize.h, result.size.w, result.size.h));
  readonly oneToOneScale = $derived(this.fitSize.w > 0 ? result.size.w / this.fitSize.w : 0);
  readonly maxScale = $derived(Math.max(8, 2 * this.oneToOneScale));

  readonly zoomLabel = $derived(
    this.zoom.scale > 1 && this.oneToOneScale > 0
      ? translate("zoomPct", { v: Math.round((100 * this.zoom.scale) / this.oneToOneScale) })
      : translate("zoomFit"),
  );
  readonly zoomTip = $derived(translate(this.zoom.scale > 1 ? "zoomToFit" : "zoomTo100"));

  /** The full-resolution image only above fit; at fit the small preview. */
  readonly imageSrc = $derived(
    this.zoom.scale > 1 && this.fullPreviewUrl !== null ? this.fullPreviewUrl : this.previewUrl,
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
    } else if (run.resultReady && this.previewUrl !== null && this.fitSize.w > 0) {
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
    const size = result.size;
    if (size.w <= 0 || size.h <= 0) return;
    if (w !== this.boxSize.w || h !== this.boxSize.h) this.boxSize = { w, h };
    const rect = fittedRect({ w, h }, size.w, size.h);
    if (rect.width <= 0) return;
    const o = this.overlayRect;
    if (rect.left !== o.left || rect.top !== o.top || rect.width !== o.width || rect.height !== o.height) {
      this.overlayRect = rect;
    }
  }

  /**
   * The look's answer for `job`: its rendering of the run's current preview. While zoomed in
   * the full-size image is asked for again; at fit the old one goes, so that a later zoom-in
   * does not show the earlier look.
   */
  showDeveloped(job: number, version: number): void {
    if (job !== result.jobId) return;
    this.developed = { basis: result.previewNumber, url: previewUrl(job, `look-${version}`) };
    if (this.zoom.scale > 1) void this.requestFullPreview();
    else this.fullPreviewUrl = null;
  }

  /**
   * Asks for the full-resolution rendering of the current job. One call at a time; requests
   * during it lead to exactly one more, for the job current then.
   */
  readonly requestFullPreview = coalesced(async () => {
    const job = result.jobId;
    if (job === null || !run.resultReady) return;
    try {
      const version = await call("render_full_preview", { job });
      if (result.jobId === job) this.fullPreviewUrl = previewUrl(job, version, true);
    } catch (e) {
      if (result.jobId === job) showError(ErrorPrefix.preview, e);
    }
  });

  /** Back to how the page starts: fitted, nothing rendered, nothing measured. */
  reset(): void {
    this.zoomOfRun = { run: result.runNumber, value: FIT };
    this.fullOfRun = null;
    this.developed = null;
    this.boxSize = { w: 0, h: 0 };
    this.overlayRect = NO_RECT;
    this.zoomPlateShown = false;
  }
}

export const view = new PreviewView();
