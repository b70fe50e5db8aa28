// The two steps as the user meets them: the real view over the fake back end.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import type { FrameInfo, StackEvent } from "../lib/backend";
import type { FakeTransport } from "../lib/bridge";
import { frames } from "../lib/frames.svelte";
import { look } from "../lib/look.svelte";
import { options } from "../lib/options.svelte";
import { page } from "../lib/page.svelte";
import { view } from "../lib/preview.svelte";
import { run } from "../lib/run.svelte";
import { deferred, errorRow, okRow, settle } from "../testing.svelte";
import { $, $$, text, mountApp, unmountApp } from "../testing-app";

let fake: FakeTransport;

beforeEach(() => {
  fake = mountApp({ set_look: () => 0, start_stack: () => 7, cancel_stack: () => null });
});

afterEach(unmountApp);

const click = (sel: string) => {
  $<HTMLButtonElement>(sel)!.click();
  flushSync();
};
const disabled = (sel: string) => $<HTMLButtonElement | HTMLInputElement>(sel)!.disabled;

async function drop(paths: string[]): Promise<void> {
  window.__lmv_drag({ type: "drop", paths, position: { x: 400, y: 300 } });
  await settle();
  flushSync();
}

describe("Frames step", () => {
  it("a drop scans into the shown list; its rows stand in capture order and can be removed", async () => {
    const answer = deferred<FrameInfo[]>();
    fake.on("scan_paths", (args) => {
      fake.emit(args.onEvent, { type: "scanProgress", done: 0, total: 3 });
      return answer.promise;
    });
    window.__lmv_drag({ type: "drop", paths: ["/night"], position: { x: 1, y: 1 } });
    flushSync();
    expect(text("#drop-hint")).toBe("JPEG · TIFF · PNG · BMP · RAW (CR2/CR3/NEF/ARW/DNG…) — Scanning 0/3…");
    expect([disabled("#open-images"), disabled("#open-frames")]).toEqual([true, true]);
    answer.resolve([
      okRow("/night/b.jpg", { taken_at: "2024:06:11 22:01:00" }),
      okRow("/night/a.jpg", { taken_at: "2024:06:11 22:00:00" }),
      errorRow("/night/c.heic", "image format is not supported as input"),
    ]);
    await settle();
    flushSync();
    expect($$("#frame-list .cellbox").map((r) => [r.dataset.path, r.dataset.status])).toEqual([
      ["/night/a.jpg", "ok"],
      ["/night/b.jpg", "ok"],
      ["/night/c.heic", "error"],
    ]);
    expect(text(".stripl")).toBe("frames: 3 · excluded: 0 · 1 with errors · Selected: 0");
    expect(text("#bucket-lights")).toBe("Lights2/2");
    expect(text(".toast")).toBe("Added 2 · duplicates 0 · errors 1 ✕");
    ($$("#frame-list .cellbox")[0].querySelector("button.x") as HTMLButtonElement).click();
    flushSync();
    expect($$("#frame-list .cellbox").map((r) => r.dataset.path)).toEqual(["/night/b.jpg", "/night/c.heic"]);
  });

  it("switches to Darks with its own drop zone, count and Clear", async () => {
    fake.on("scan_paths", () => [okRow("/d/1.jpg"), okRow("/d/2.jpg")]);
    click("#bucket-darks");
    expect([$("#bucket-darks")!.classList.contains("on"), text(".dropzone h2"), disabled("#clear-bucket")]).toEqual([
      true,
      "Drop dark frames here",
      true,
    ]);
    await drop(["/d"]);
    expect([text("#bucket-darks"), frames.lights.length]).toEqual(["Darks2", 0]);
    expect(disabled("#use-darks")).toBe(false);
    click("#clear-bucket");
    expect(frames.darks).toEqual([]);
    expect($("#dropzone")).not.toBeNull();
  });

  it("the stack options enable by what the set holds and start the run on the Stack step", async () => {
    expect(disabled("#stack-go")).toBe(true);
    fake.on("scan_paths", () => [okRow("/n/a.jpg"), okRow("/n/b.jpg")]);
    await drop(["/n"]);
    expect([disabled("#stack-go"), disabled("#reverse"), disabled("#self-hot"), disabled("#remove-sparks"), disabled("#use-darks")]).toEqual([
      false,
      true,
      true,
      true,
      true,
    ]);
    // A switch that cannot be used looks so and says why; one that has no effect shows unticked.
    const why = (id: string) => {
      const label = $<HTMLInputElement>(`#${id}`)!.closest("label")!;
      return [label.classList.contains("off"), label.title, $<HTMLInputElement>(`#${id}`)!.checked];
    };
    expect(options.useDarks).toBe(true);
    expect([why("use-darks"), why("self-hot"), why("reverse")]).toEqual([
      [true, "There are no dark frames in the Darks list", false],
      [true, "For camera raw frames only: these frames carry no sensor data for it", false],
      [true, "Only in the mode “Falling stars — comets”", false],
    ]);
    // happy-dom has no :checked for options, which the select's binding reads: set the mode.
    options.mode = "comet";
    flushSync();
    expect($<HTMLSelectElement>("#stack-mode")!.value).toBe("comet");
    expect(disabled("#reverse")).toBe(false);
    expect(why("reverse")).toEqual([false, "Flip direction: the comet head is at the start of the series", false]);
    click("#reverse");
    click("#stack-go");
    await settle();
    flushSync();
    expect(page.step).toBe("stack");
    expect(fake.calls.find((c) => c.cmd === "start_stack")!.args).toMatchObject({
      paths: ["/n/a.jpg", "/n/b.jpg"],
      mode: { mode: "comet", tail_frames: 2, reverse: true },
    });
    expect($("#stack-mode")).toBeNull();
    expect(text("#preview-hint")).toBe("Decoding the first frames — the preview is about to appear…");
  });
});

describe("Stack step", () => {
  function send(...messages: StackEvent[]): void {
    fake.emit(fake.calls.filter((c) => c.cmd === "start_stack").at(-1)!.args.onEvent, ...messages);
    flushSync();
  }

  async function startedRun(n = 4): Promise<void> {
    frames.lights = Array.from({ length: n }, (_, i) => okRow(`/n/${i}.jpg`));
    await run.startRun();
    flushSync();
  }

  it("shows the hint by what is there to stack", () => {
    click("#tab-stack");
    expect(text("#preview-hint")).toBe("Add frames on the “Frames” step first.");
    frames.lights = [okRow("/n/a.jpg")];
    flushSync();
    expect(text("#preview-hint")).toBe("Set up the mode and press “Stack →” on the Frames screen.");
  });

  it("follows the run: phase, progress, live preview, Stop; then the result with Save", async () => {
    await startedRun();
    expect([disabled("#stack-stop"), disabled("#stack-resume"), disabled("#export-save")]).toEqual([false, true, true]);
    send({ type: "status", phase: "hot_map", count: 4 });
    expect(text("#stack-status")).toBe("Looking for hot pixels across 4 frames…");
    send({ type: "progress", done: 1, total: 4, ms: 5 }, { type: "previewReady", version: 1 });
    expect([text("#stack-status"), $<HTMLElement>("#stack-progress .fill")!.style.width]).toEqual(["1 / 4 · left: —", "25%"]);
    expect($<HTMLImageElement>("#preview-image")!.getAttribute("src")).toBe("preview://localhost/7?v=1");
    click("#stack-stop");
    expect(fake.calls.at(-1)).toEqual({ cmd: "cancel_stack", args: { job: 7 } });
    send({ type: "done", stacked: 1, skipped: 0, cancelled: true, width: 6000, height: 4000 });
    expect([disabled("#stack-stop"), disabled("#stack-resume"), disabled("#export-save"), disabled("#export-depth")]).toEqual([
      true,
      false,
      false,
      true,
    ]);
    expect($("#stack-resume")!.title).toBe("Add the remaining frames to what is already stacked — no restart from scratch");
    expect($("#run-progress")!.dataset.ready).toBe("true");
  });

  it("Ctrl+S saves a finished result, Ctrl+Shift+S does not", async () => {
    await startedRun();
    send({ type: "done", stacked: 4, skipped: 0, cancelled: false, width: 6000, height: 4000 });
    fake.on("plugin:dialog|save", () => null);
    const key = (shiftKey: boolean) => {
      const e = new KeyboardEvent("keydown", { code: "KeyS", key: "s", ctrlKey: true, shiftKey, bubbles: true, cancelable: true });
      window.dispatchEvent(e);
      return e.defaultPrevented;
    };
    key(true);
    await settle(1);
    expect(fake.commands()).not.toContain("plugin:dialog|save");
    key(false);
    await settle(1);
    expect(fake.commands()).toContain("plugin:dialog|save");
  });

  it("space zooms a finished result to 100 % and back; the plate tells which", async () => {
    fake.on("render_full_preview", () => 1);
    await startedRun();
    send({ type: "done", stacked: 4, skipped: 0, cancelled: false, width: 4000, height: 2000 });
    // happy-dom lays nothing out: give the box its size.
    const box = $("#preview-box")!;
    Object.defineProperty(box, "clientWidth", { value: 1000 });
    Object.defineProperty(box, "clientHeight", { value: 500 });
    window.dispatchEvent(new Event("resize"));
    const space = () => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: " ", code: "Space", bubbles: true, cancelable: true }));
      flushSync();
    };
    (document.activeElement as HTMLElement | null)?.blur();
    space();
    await settle(1);
    flushSync();
    expect(view.zoom.scale).toBe(4);
    expect(text("#zoom-plate")).toBe("100 %Esc — fit");
    expect($<HTMLImageElement>("#preview-image")!.getAttribute("src")).toBe("preview://localhost/7?full=1&v=1");
    expect($(".viewport")!.classList.contains("grab")).toBe(true);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    flushSync();
    expect([view.zoom.scale, text("#zoom-plate")]).toEqual([1, "fitspace — 100 %"]);
  });

  it("the Look is disabled for a JPEG series with its tooltip, and the export format drives its controls", async () => {
    await startedRun();
    send({ type: "done", stacked: 4, skipped: 0, cancelled: false, width: 6000, height: 4000 });
    expect([disabled("#look-exposure"), $<HTMLElement>("#look .sl")!.title]).toEqual([
      true,
      "Development applies to RAW only: the camera has already developed its JPEGs",
    ]);
    expect([disabled("#export-quality"), disabled("#export-depth")]).toEqual([false, true]);
    look.exportFormat = "tiff";
    flushSync();
    expect([disabled("#export-quality"), disabled("#export-depth")]).toEqual([true, false]);
  });

  it("an image that fails to load reports the live preview's address", async () => {
    await startedRun();
    send({ type: "previewReady", version: 2 });
    $("#preview-image")!.dispatchEvent(new Event("error"));
    flushSync();
    expect(page.errorToast).toBe("preview: preview://localhost/7?v=2");
  });
});
