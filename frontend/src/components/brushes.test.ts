// The Brushes group, the overlay and the trail parameters dialog as the user meets them: the
// real view over the fake back end.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync } from "svelte";
import type { FakeTransport } from "../lib/bridge";
import { drawOverlay, type OverlayScene, type Painter } from "../lib/brush-draw";
import { brushes } from "../lib/brushes.svelte";
import { frames } from "../lib/frames.svelte";
import { KNOB_SEND_MS, trail } from "../lib/knobs.svelte";
import { page } from "../lib/page.svelte";
import { quality } from "../lib/quality.svelte";
import { view } from "../lib/preview.svelte";
import { run } from "../lib/run.svelte";
import { timelapse } from "../lib/timelapse.svelte";
import { about } from "../lib/about.svelte";
import { finishedResult, okRow, settle } from "../testing.svelte";
import { $, $$, text, mountApp, unmountApp } from "../testing-app";

let fake: FakeTransport;

beforeEach(() => {
  fake = mountApp({
    set_look: () => 0,
    start_stack: () => 8,
    set_manual_strokes: () => null,
    set_calm_strokes: () => null,
    set_streak_knobs: () => null,
    render_full_preview: () => 1,
  });
});

afterEach(() => {
  vi.useRealTimers();
  unmountApp();
});

const disabled = (sel: string) => $<HTMLButtonElement | HTMLInputElement>(sel)!.disabled;
const lit = (sel: string) => $(sel)!.classList.contains("on");

function click(sel: string): void {
  $<HTMLButtonElement>(sel)!.click();
  flushSync();
}

function key(type: "keydown" | "keyup", init: KeyboardEventInit, target: EventTarget = window): KeyboardEvent {
  const e = new KeyboardEvent(type, { bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(e);
  flushSync();
  return e;
}

/** A finished 6000 × 4000 result on the Stack step, shown 1000 × 666.7 layout pixels wide. */
function stackStep(): void {
  frames.lights = [okRow("/a.jpg")];
  finishedResult(6000, 4000);
  page.step = "stack";
  flushSync();
  view.measure(1000, 800);
  flushSync();
}

/** The canvas placed on screen at (100, 50) with the zoom's width. */
function placeCanvas(zoom = 1): HTMLCanvasElement {
  const canvas = $<HTMLCanvasElement>("canvas.brushcanvas")!;
  canvas.getBoundingClientRect = () => ({ left: 100, top: 50, width: 1000 * zoom, height: 666.7 * zoom }) as DOMRect;
  return canvas;
}

function pointer(el: Element, type: string, x: number, y: number, init: PointerEventInit = {}): PointerEvent {
  const e = new PointerEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y, pointerId: 1, ...init });
  el.dispatchEvent(e);
  flushSync();
  return e;
}

describe("the Brushes group", () => {
  it("stands between Progress and Look, its rows in order", () => {
    page.step = "stack";
    flushSync();
    expect($$(".col section.grp").map((s) => s.id)).toEqual(["run-progress", "brushes", "look", "export"]);
    expect($$("#brushes button").map((b) => b.textContent?.trim())).toEqual([
      "Trail brush",
      "Dark brush",
      "Hide masks",
      "Clear",
      "Undo",
      "Redo",
      "Restack without masks",
    ]);
    expect($$("#brushes .sl .lab span").map((e) => e.textContent)).toEqual(["Brush radius", "20 px"]);
    expect($("#brush-hint")!.className).toBe("hint brushhint idle");
    expect($$(".brushmeaning > span").map((s) => s.className)).toEqual(["", "off"]);
  });

  it("can be switched on only with a finished result; the toggles light by kind", () => {
    page.step = "stack";
    flushSync();
    expect([disabled("#brush-trail"), disabled("#brush-calm"), disabled("#brush-radius")]).toEqual([true, true, true]);
    stackStep();
    click("#brush-calm");
    expect([lit("#brush-trail"), lit("#brush-calm"), disabled("#brush-radius"), disabled("#brush-hide")]).toEqual([
      false,
      true,
      false,
      false,
    ]);
    expect($$(".brushmeaning > span").map((s) => s.className)).toEqual(["off", ""]);
    expect($("canvas.brushcanvas")).not.toBeNull();
    expect($("#preview-box")!.title).toBe("");
    click("#brush-calm");
    expect([brushes.brushActive, $("canvas.brushcanvas")]).toEqual([false, null]);
    expect($("#preview-box")!.title).toBe("wheel — zoom · space — 100 % · Esc — fit · middle button — pan");
  });

  it("offers Restack only for changed strokes while nothing runs, and restacks with them", async () => {
    stackStep();
    brushes.strokes = [{ points: [[10, 10]], radius: 20, calm: false }];
    flushSync();
    expect([disabled("#brush-restack"), text("#brush-restack")]).toEqual([false, "Restack with masks"]);
    quality.analysisRunning = true;
    flushSync();
    expect(disabled("#brush-restack")).toBe(true);
    quality.analysisRunning = false;
    flushSync();
    click("#brush-restack");
    await settle();
    flushSync();
    expect(fake.commands().filter((c) => c.endsWith("_strokes") || c === "start_stack")).toEqual([
      "set_manual_strokes",
      "set_calm_strokes",
      "start_stack",
    ]);
    expect(disabled("#brush-restack")).toBe(true);
  });

  it("Clear, Undo and Redo work from their buttons with the tool off", () => {
    stackStep();
    brushes.strokes = [{ points: [[10, 10]], radius: 20, calm: false }];
    flushSync();
    click("#brush-clear");
    expect([brushes.strokes, disabled("#brush-clear"), disabled("#brush-undo")]).toEqual([[], true, false]);
    click("#brush-undo");
    expect([brushes.strokes.length, disabled("#brush-redo")]).toEqual([1, false]);
    click("#brush-redo");
    expect(brushes.strokes).toEqual([]);
  });
});

describe("the overlay", () => {
  beforeEach(() => {
    stackStep();
    click("#brush-trail");
  });

  it("lies on the fitted image and maps the pointer to full-resolution pixels at every zoom", () => {
    const canvas = placeCanvas();
    const style = [canvas.style.left, canvas.style.top, canvas.style.width, canvas.style.height].map(parseFloat);
    expect(style.map((v) => Math.round(v * 100) / 100)).toEqual([0, 66.67, 1000, 666.67]);
    pointer(canvas, "pointerdown", 200, 100, { button: 0, buttons: 1 });
    expect(brushes.pendingStroke?.points).toEqual([[600, 300]]);
    // 1 layout pixel of travel at zoom 2 is 2 screen pixels: too little; 2 layout pixels is enough.
    placeCanvas(2);
    pointer(canvas, "pointermove", 100 + 200 + 2, 50 + 100, { buttons: 1 });
    pointer(canvas, "pointermove", 100 + 200 + 4, 50 + 100, { buttons: 1 });
    pointer(canvas, "pointerup", 100 + 200 + 4, 50 + 100, { button: 0 });
    expect(brushes.strokes).toEqual([{ points: [[600, 300], [612, 300]], radius: 20, calm: false }]);
  });

  it("lets the middle button through to the pan and refuses presses while a run goes", () => {
    const canvas = placeCanvas();
    const middle = pointer(canvas, "pointerdown", 200, 100, { button: 1, buttons: 4 });
    expect([middle.defaultPrevented, brushes.gestureActive]).toEqual([false, false]);
    run.running = true;
    flushSync();
    expect(pointer(canvas, "pointerdown", 200, 100, { button: 0, buttons: 1 }).defaultPrevented).toBe(false);
    expect(brushes.gestureActive).toBe(false);
  });

  it("ends the gesture and drops the ring when the pointer leaves", () => {
    const canvas = placeCanvas();
    pointer(canvas, "pointerdown", 200, 100, { button: 0, buttons: 1 });
    pointer(canvas, "pointerleave", 200, 100);
    expect([brushes.strokes.length, brushes.cursor]).toEqual([1, null]);
  });

  it("changes the radius by Shift with the wheel, without zooming", () => {
    const e = new WheelEvent("wheel", { deltaY: -100, bubbles: true, cancelable: true });
    // The test DOM's wheel event does not take modifiers from its init.
    Object.defineProperty(e, "shiftKey", { value: true });
    $("#preview-box")!.dispatchEvent(e);
    flushSync();
    expect([brushes.currentRadius, view.zoom.scale, e.defaultPrevented]).toEqual([22, 1, true]);
    expect(text("#brushes .sl .lab .n")).toBe("22 px");
  });
});

describe("the tool's keys and mouse buttons", () => {
  beforeEach(() => {
    stackStep();
    click("#brush-trail");
    brushes.strokes = [{ points: [[10, 10]], radius: 20, calm: false }];
    brushes.clear();
    flushSync();
  });

  it("Q switches the kind; space peeks, and its release draws the strokes again", () => {
    expect(key("keydown", { code: "KeyQ", key: "q" }).defaultPrevented).toBe(true);
    expect(brushes.brushCalm).toBe(true);
    key("keydown", { code: "KeyQ", key: "q", repeat: true });
    key("keydown", { code: "KeyQ", key: "Q", shiftKey: true });
    expect(brushes.brushCalm).toBe(true);
    key("keydown", { code: "Space", key: " " });
    expect([text("#brush-hide"), lit("#brush-hide"), view.zoom.scale]).toEqual(["Show masks", true, 1]);
    key("keyup", { code: "Space", key: " " });
    expect([text("#brush-hide"), lit("#brush-hide")]).toEqual(["Hide masks", false]);
  });

  it("with the focus in the radius slider, Q and space keep their meaning; Ctrl+Z still undoes", () => {
    const slider = $<HTMLInputElement>("#brush-radius")!;
    expect(key("keydown", { code: "KeyQ", key: "q" }, slider).defaultPrevented).toBe(false);
    key("keydown", { code: "Space", key: " " }, slider);
    expect([brushes.brushCalm, brushes.maskPeek]).toEqual([false, false]);
    expect(key("keydown", { code: "KeyZ", key: "z", ctrlKey: true }, slider).defaultPrevented).toBe(true);
    expect(brushes.strokes).toHaveLength(1);
  });

  it("Ctrl+Z undoes, Ctrl+Shift+Z and Ctrl+Y redo; the mouse's back and forward buttons too", () => {
    key("keydown", { code: "KeyZ", key: "z", ctrlKey: true });
    expect(brushes.strokes).toHaveLength(1);
    key("keydown", { code: "KeyZ", key: "Z", ctrlKey: true, shiftKey: true });
    expect(brushes.strokes).toHaveLength(0);
    key("keydown", { code: "KeyZ", key: "z", metaKey: true });
    key("keydown", { code: "KeyY", key: "y", ctrlKey: true });
    expect(brushes.strokes).toHaveLength(0);
    window.dispatchEvent(new MouseEvent("mousedown", { button: 3, bubbles: true, cancelable: true }));
    expect(brushes.strokes).toHaveLength(1);
    window.dispatchEvent(new MouseEvent("mousedown", { button: 4, bubbles: true, cancelable: true }));
    expect(brushes.strokes).toHaveLength(0);
    // With nothing left to redo, the key is not taken.
    expect(key("keydown", { code: "KeyY", key: "y", ctrlKey: true }).defaultPrevented).toBe(false);
  });

  it("switching the tool off or leaving the step ends the peek", () => {
    key("keydown", { code: "Space", key: " " });
    click("#brush-trail");
    expect(brushes.maskPeek).toBe(false);
    click("#brush-trail");
    key("keydown", { code: "Space", key: " " });
    page.step = "frames";
    flushSync();
    expect(brushes.maskPeek).toBe(false);
  });
});

describe("drawing", () => {
  /** A context that writes down what it is asked to do. */
  function recorder(): { ctx: Painter; log: string[] } {
    const log: string[] = [];
    const ctx = {
      setTransform: (...a: number[]) => log.push(`transform ${a.join(",")}`),
      clearRect: () => log.push("clear"),
      beginPath: () => {},
      arc: (x: number, y: number, r: number) => log.push(`arc ${x},${y},${r}`),
      moveTo: (x: number, y: number) => log.push(`move ${x},${y}`),
      lineTo: (x: number, y: number) => log.push(`line ${x},${y}`),
      fill: () => log.push(`fill ${ctx.fillStyle}`),
      stroke: () => log.push(`stroke ${ctx.strokeStyle} ${ctx.lineWidth}`),
      setLineDash: (d: number[]) => log.push(`dash ${d.join(",")}`),
      fillStyle: "",
      strokeStyle: "",
      lineWidth: 1,
      lineCap: "butt",
      lineJoin: "miter",
    };
    return { ctx: ctx as unknown as Painter, log };
  }

  const scene = (more: Partial<OverlayScene>): OverlayScene => ({
    width: 1000,
    height: 500,
    resultWidth: 2000,
    density: 2,
    zoom: 1,
    visible: true,
    strokes: [],
    pending: null,
    segment: null,
    cursor: null,
    radius: 20,
    calm: false,
    erasing: false,
    ...more,
  });

  it("draws a one-point stroke as a disc and a longer one as one path, each in its kind's colour", () => {
    const { ctx, log } = recorder();
    drawOverlay(
      ctx,
      scene({
        strokes: [
          { points: [[100, 200]], radius: 30, calm: true },
          { points: [[0, 0], [200, 0], [200, 100]], radius: 10, calm: false },
        ],
      }),
    );
    expect(log.filter((l) => !l.startsWith("dash"))).toEqual([
      "transform 2,0,0,2,0,0",
      "clear",
      "arc 50,100,15",
      "fill rgba(64, 160, 255, 0.40)",
      "move 0,0",
      "line 100,0",
      "line 100,50",
      "stroke rgba(255, 64, 64, 0.45) 10",
    ]);
  });

  it("hides the strokes but not the erase band or the ring; an erase dashes the ring", () => {
    const { ctx, log } = recorder();
    drawOverlay(
      ctx,
      scene({
        visible: false,
        zoom: 2,
        strokes: [{ points: [[100, 200]], radius: 30, calm: true }],
        segment: { start: [0, 0], end: [100, 0], erase: true },
        cursor: { x: 5, y: 6 },
        erasing: true,
      }),
    );
    expect(log).not.toContain("fill rgba(64, 160, 255, 0.40)");
    expect(log).toContain("stroke rgba(255, 255, 255, 0.14) 20");
    expect(log).toContain("stroke rgba(255, 255, 255, 0.8) 0.5");
    expect(log.slice(-6)).toEqual([
      "dash 3,2.5",
      "arc 5,6,10",
      "stroke rgba(0, 0, 0, 0.6) 1.5",
      "arc 5,6,10",
      "stroke rgb(255, 96, 96) 0.5",
      "dash ",
    ]);
  });
});

describe("the trail parameters dialog", () => {
  function openDialog(): void {
    trail.knobsReady = true;
    trail.storedKnobsText = JSON.stringify(trail.knobs);
    click("#streak-params");
  }

  function slide(key: string, value: number): void {
    const input = $<HTMLInputElement>(`#knob-${key}`)!;
    input.value = String(value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
    flushSync();
  }

  const sends = () => fake.calls.filter((c) => c.cmd === "set_streak_knobs").map((c) => c.args.knobs);

  it("opens from the Trails group with its three knobs, the apply hint and the two buttons", () => {
    expect([text("#streak-params"), $("#streak-params")!.title]).toEqual([
      "⚙ Trails",
      "Trail detection and removal parameters (experimental)",
    ]);
    openDialog();
    expect(text("#streak-dialog .aboutname")).toBe("Trail parameters experimental");
    expect($$(".spfield").map((f) => [f.querySelector("label")!.htmlFor, f.querySelector(".knobval")!.textContent])).toEqual([
      ["knob-detect", "50"],
      ["knob-scope", "50"],
      ["knob-protect", "50"],
    ]);
    expect($$(".spfield .knobends span").map((e) => e.textContent)).toEqual(["cautious", "find everything", "passes only", "all, incl. meteors", "clean bolder", "protect"]);
    expect(text(".spapply")).toBe(
      "Detection and track parameters apply on the next analysis; replacement parameters apply on the next stack",
    );
    expect($$(".videoactions button").map((b) => b.textContent)).toEqual(["Reset", "Close"]);
  });

  it("stores and sends a drag only where it rests for 150 ms; Reset goes the same way", async () => {
    vi.useFakeTimers();
    openDialog();
    slide("detect", 60);
    slide("detect", 70);
    vi.advanceTimersByTime(KNOB_SEND_MS - 1);
    expect(sends()).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(sends()).toEqual([{ detect: 70, scope: 50, protect: 50 }]);
    expect(localStorage.getItem("streakKnobs")).toBe('{"detect":70,"scope":50,"protect":50}');
    expect(text(".knobval")).toBe("70");
    click("#streak-reset");
    vi.advanceTimersByTime(KNOB_SEND_MS);
    click("#streak-reset");
    vi.advanceTimersByTime(KNOB_SEND_MS);
    expect(sends()).toEqual([
      { detect: 70, scope: 50, protect: 50 },
      { detect: 50, scope: 50, protect: 50 },
    ]);
  });

  it("neither stores nor sends a change made before the start-up step has ended", async () => {
    await settle();
    trail.knobsReady = false;
    vi.useFakeTimers();
    click("#streak-params");
    slide("scope", 80);
    vi.advanceTimersByTime(KNOB_SEND_MS);
    expect([sends(), localStorage.getItem("streakKnobs"), trail.knobs.scope]).toEqual([[], null, 80]);
  });

  it("shows a refused send in the error toast", async () => {
    vi.useFakeTimers();
    fake.on("set_streak_knobs", () => {
      throw "bad knobs";
    });
    openDialog();
    slide("protect", 10);
    vi.advanceTimersByTime(KNOB_SEND_MS);
    vi.useRealTimers();
    await settle();
    expect(page.errorToast).toBe("streak knobs: bad knobs");
  });

  it("shows the stale paragraph while the analysis no longer fits, which protect never causes", () => {
    quality.qaResults = new Map([["/a.jpg", { path: "/a.jpg", flags: [], score: 90, star_count: 100, hfd: 2, message: null }]]);
    quality.analysedWith = { detect: 50, scope: 50, beacons: false, streaks: true };
    openDialog();
    slide("protect", 80);
    expect($(".spstale")).toBeNull();
    slide("scope", 40);
    expect(text(".spstale")).toBe(
      "Trail parameters changed — run the analysis again, otherwise the stack uses the old mask plan",
    );
  });

  it("closes by Close, by a click pressed on the backdrop, and by Esc unless another dialog is open", () => {
    openDialog();
    const down = (el: Element) => el.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
    down($("#streak-dialog")!);
    $("#streak-modal")!.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    flushSync();
    expect($("#streak-dialog")).not.toBeNull();
    down($("#streak-modal")!);
    $("#streak-modal")!.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    flushSync();
    expect($("#streak-dialog")).toBeNull();

    for (const other of [() => (about.aboutOpen = true), () => (timelapse.timelapseOpen = true)]) {
      click("#streak-params");
      other();
      flushSync();
      key("keydown", { key: "Escape" });
      about.aboutOpen = false;
      timelapse.timelapseOpen = false;
      flushSync();
      expect($("#streak-dialog")).not.toBeNull();
      key("keydown", { key: "Escape" });
      expect($("#streak-dialog")).toBeNull();
    }
    click("#streak-params");
    click("#streak-close");
    expect($("#streak-dialog")).toBeNull();
  });
});
