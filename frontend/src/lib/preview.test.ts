import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeTransport } from "./bridge";
import { language } from "./language.svelte";
import { fitted, type Rect } from "./geometry";
import { page } from "./page.svelte";
import { view } from "./preview.svelte";
import { result } from "./result.svelte";
import { run } from "./run.svelte";
import { deferred, finishedResult, freshPage, settle } from "../testing.svelte";

const BOX: Rect = { left: 100, top: 50, width: 1000, height: 500 };
const centre = { x: 600, y: 300 };

let fake: FakeTransport;

/** A finished 4000 × 2000 result of job 7 in a 1000 × 500 box: fit is 1/4, 100 % is scale 4. */
function finished(w = 4000, h = 2000): void {
  finishedResult(w, h);
  view.measure(BOX.width, BOX.height);
}

beforeEach(() => {
  fake = freshPage({ render_full_preview: () => 1 });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("fitting", () => {
  it.each([
    [1000, 500, 4000, 2000, 1000, 500],
    [1000, 500, 2000, 2000, 500, 500],
    // A result smaller than the box is enlarged to fit.
    [1000, 500, 100, 100, 500, 500],
    [0, 500, 100, 100, 0, 0],
    [1000, 500, 0, 100, 0, 0],
  ])("box %ix%i, result %ix%i → %ix%i", (bw, bh, w, h, fw, fh) => {
    expect(fitted(bw, bh, w, h)).toEqual({ w: fw, h: fh });
  });

  it("measures the box and the fitted image's rectangle", () => {
    finished(2000, 2000);
    expect(view.boxSize).toEqual({ w: 1000, h: 500 });
    expect(view.overlayRect).toEqual({ left: 250, top: 0, width: 500, height: 500 });
    expect([view.oneToOneScale, view.maxScale]).toEqual([4, 8]);
  });
});

describe("zooming", () => {
  it("steps toward 100 % stop exactly there, and never go past the ceiling or below fit", () => {
    finished(16000, 8000); // 100 % is scale 16, the ceiling 32
    const scales: number[] = [];
    for (const factor of [10, 10, 10, 10, 0.01, 0.01]) {
      view.zoomAt(centre.x, centre.y, factor, BOX);
      scales.push(view.zoom.scale);
    }
    expect(scales).toEqual([10, 16, 32, 32, 16, 1]);
    expect(view.zoom).toEqual({ scale: 1, x: 0, y: 0 });
  });

  it("keeps the point under the pointer in place unless the pan has to be held back", () => {
    finished();
    // 100 px right of the centre: the fitted point there stays under the pointer.
    view.zoomAt(centre.x + 100, centre.y, 2, BOX);
    expect(view.zoom).toEqual({ scale: 2, x: -100, y: 0 });
    // From the left edge the image's edge stays at the box's edge.
    view.fitView();
    view.zoomAt(BOX.left, centre.y, 2, BOX);
    expect(view.zoom).toEqual({ scale: 2, x: 500, y: 0 });
    // Zooming out about the centre would uncover the box: the pan is held back.
    view.zoomAt(centre.x, centre.y, 0.75, BOX);
    expect(view.zoom).toEqual({ scale: 1.5, x: 250, y: 0 });
  });

  it("does nothing without a box or a fitted size, and shows the plate even when a step changes nothing", () => {
    vi.useFakeTimers();
    finished();
    view.zoomAt(centre.x, centre.y, 2, null);
    expect(view.zoomPlateShown).toBe(false);
    view.zoomAt(centre.x, centre.y, 0.5, BOX);
    expect([view.zoom.scale, view.zoomPlateShown]).toEqual([1, true]);
    vi.advanceTimersByTime(1599);
    expect(view.zoomPlateShown).toBe(true);
    vi.advanceTimersByTime(1);
    expect(view.zoomPlateShown).toBe(false);
  });

  it("labels the plate by the percentage and the way back", () => {
    finished();
    expect([view.zoomLabel, view.zoomTip]).toEqual(["fit", "space — 100 %"]);
    view.zoomTo100();
    expect([view.zoomLabel, view.zoomTip]).toEqual(["100 %", "Esc — fit"]);
    view.zoomAt(centre.x, centre.y, 1.234, BOX);
    expect(view.zoomLabel).toBe("123 %");
    language.current = "de";
    expect(view.zoomTip).toBe("Esc — einpassen");
  });

  it("space toggles fit and 100 %, but only on a finished result; Esc returns to fit", () => {
    result.attach(7);
    result.showPreview(3);
    run.running = true;
    result.size = { w: 4000, h: 2000 };
    view.measure(1000, 500);
    view.toggle100();
    expect(view.zoom.scale).toBe(1);
    run.running = false;
    finished();
    view.toggle100();
    expect(view.zoom).toEqual({ scale: 4, x: 0, y: 0 });
    view.toggle100();
    expect(view.zoom.scale).toBe(1);
    expect(view.escape()).toBe(false);
    view.zoomTo100();
    expect(view.escape()).toBe(true);
    expect(view.zoom.scale).toBe(1);
  });

  it("pans within the image's reach", () => {
    finished();
    view.zoomTo100(); // 4000 × 2000 in a 1000 × 500 box: ±1500, ±750
    view.panTo(-5000, 300);
    expect(view.zoom).toEqual({ scale: 4, x: -1500, y: 300 });
  });
});

describe("the full-resolution preview", () => {
  it("is asked for above fit and shown only there", async () => {
    finished();
    view.zoomTo100();
    await settle(1);
    expect(fake.calls).toEqual([{ cmd: "render_full_preview", args: { job: 7 } }]);
    expect(view.imageSrc).toBe("preview://localhost/7?full=1&v=1");
    view.fitView();
    expect(view.imageSrc).toBe("preview://localhost/7?v=final-1");
  });

  it("coalesces requests: one call in flight and exactly one more", async () => {
    finished();
    const answers = [deferred<number>(), deferred<number>()];
    let n = 0;
    fake.on("render_full_preview", () => answers[n++].promise);
    for (let i = 0; i < 5; i++) void view.requestFullPreview();
    answers[0].resolve(1);
    await settle(1);
    answers[1].resolve(2);
    await settle(1);
    expect(fake.commands()).toEqual(["render_full_preview", "render_full_preview"]);
    expect(view.fullPreviewUrl).toBe("preview://localhost/7?full=1&v=2");
  });

  it("drops an answer or a refusal for a job that is no longer current", async () => {
    finished();
    const answer = deferred<number>();
    fake.on("render_full_preview", () => answer.promise);
    const request = view.requestFullPreview();
    result.attach(8);
    answer.reject("stack result not found");
    await request;
    expect([view.fullPreviewUrl, page.errorToast]).toEqual([null, null]);
  });

  it("shows a refusal for the current job and keeps the earlier image", async () => {
    finished();
    view.fullPreviewUrl = "preview://localhost/7?full=1&v=4";
    fake.on("render_full_preview", () => Promise.reject("stack result not found"));
    await view.requestFullPreview();
    expect([view.fullPreviewUrl, page.errorToast]).toEqual(["preview://localhost/7?full=1&v=4", "preview: stack result not found"]);
  });

  it("asks for nothing while a run goes or before any result", async () => {
    result.attach(7);
    run.running = true;
    await view.requestFullPreview();
    expect(fake.commands()).toEqual([]);
  });
});
