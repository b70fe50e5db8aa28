// The time-lapse dialog as the user meets it: the real view over the fake back end.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import type { VideoEvent } from "../lib/backend";
import type { FakeTransport } from "../lib/bridge";
import { frames } from "../lib/frames.svelte";
import { run } from "../lib/run.svelte";
import { timelapse } from "../lib/timelapse.svelte";
import { deferred, okRow, settle } from "../testing.svelte";
import { $, $$, text, mountApp, unmountApp } from "../testing-app";

let fake: FakeTransport;

const DIMS_6000 = [
  [3840, 2560],
  [1920, 1280],
  [1280, 852],
];

beforeEach(() => {
  fake = mountApp({
    set_look: () => 0,
    video_dims: () => DIMS_6000,
    "plugin:dialog|save": () => "/v/night.mp4",
    export_timelapse: () => null,
    cancel_timelapse: () => null,
  });
});

afterEach(unmountApp);

const disabled = (sel: string) => $<HTMLButtonElement | HTMLInputElement | HTMLSelectElement>(sel)!.disabled;

async function click(sel: string): Promise<void> {
  $<HTMLButtonElement>(sel)!.click();
  await settle();
  flushSync();
}

function setRange(sel: string, value: number, release: boolean): void {
  const input = $<HTMLInputElement>(sel)!;
  input.value = String(value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
  if (release) input.dispatchEvent(new Event("change", { bubbles: true }));
  flushSync();
}

function escape(): KeyboardEvent {
  const e = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
  window.dispatchEvent(e);
  flushSync();
  return e;
}

function pointerClick(down: Element, up: Element): void {
  down.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, pointerId: 1, button: 0 }));
  up.dispatchEvent(new MouseEvent("click", { bubbles: true }));
  flushSync();
}

async function openWith(n: number): Promise<void> {
  frames.lights = Array.from({ length: n }, (_, i) => okRow(`/n/${i}.jpg`));
  flushSync();
  await click("#timelapse-open");
}

const send = (...messages: VideoEvent[]) => {
  fake.emit(fake.calls.filter((c) => c.cmd === "export_timelapse").at(-1)!.args.onEvent, ...messages);
  flushSync();
};

describe("Timelapse button", () => {
  it("comes first in the row of Stack →, and is refused without frames or while a run goes", () => {
    const row = $("#stack-options .row.tall")!;
    expect([...row.children].map((b) => `${b.id}.${b.className}`)).toEqual(["timelapse-open.ghost accent", "stack-go.primary"]);
    expect([text("#timelapse-open"), $("#timelapse-open")!.title]).toEqual([
      "Timelapse",
      "Build a video from the series frames: the night in fast motion. H.264 in MP4 — plays anywhere, uploads to messengers and YouTube",
    ]);
    expect(disabled("#timelapse-open")).toBe(true);
    frames.lights = [okRow("/n/a.jpg")];
    flushSync();
    expect(disabled("#timelapse-open")).toBe(false);
    run.running = true;
    flushSync();
    expect(disabled("#timelapse-open")).toBe(true);
  });
});

describe("the dialog", () => {
  it("lays out its parts in order, with the sizes once they are answered", async () => {
    const dims = deferred<number[][]>();
    fake.on("video_dims", () => dims.promise);
    frames.lights = [okRow("/n/a.jpg"), okRow("/n/b.jpg")];
    flushSync();
    $<HTMLButtonElement>("#timelapse-open")!.click();
    flushSync();
    const box = $("#timelapse-modal > .aboutbox.videobox[role=dialog][aria-modal=true]")!;
    expect($("#timelapse-modal")!.getAttribute("role")).toBe("presentation");
    expect([...box.children].map((el) => el.className)).toEqual([
      "aboutname",
      "abouttag",
      "videochecks",
      "videofield",
      "videofield",
      "videometa",
      "videoactions",
    ]);
    expect([text(".aboutname"), text(".abouttag")]).toEqual(["Timelapse", "A video from 2 frames of the series, in capture order"]);
    expect($$(".videochecks label.chk").map((l) => text(`#${l.querySelector("input")!.id}~span`))).toEqual([
      "Cumulative",
      "Melting trails",
      "Reverse order",
    ]);
    const captions = () => $$("#video-size option").map((o) => [(o as HTMLOptionElement).value, o.textContent]);
    expect(captions()).toEqual([
      ["3840", "3840px"],
      ["1920", "1920px"],
      ["1280", "1280px"],
    ]);
    expect([text(".videofield:nth-of-type(1) span"), text("#video-meta")]).toEqual([
      "Frames per second: 24",
      "Duration: 0.1 s · size ≈ 0 MB",
    ]);
    dims.resolve(DIMS_6000);
    await settle();
    flushSync();
    expect(captions()).toEqual([
      ["3840", "3840×2560"],
      ["1920", "1920×1280"],
      ["1280", "1280×852"],
    ]);
    expect([$<HTMLSelectElement>("#video-size")!.value, text(".videofield:nth-of-type(2) span")]).toEqual([
      "1920",
      "Bitrate: 14 Mbit/s",
    ]);
    expect($$(".videoactions button").map((b) => `${b.id}.${b.className}`)).toEqual(["video-close.ghost", "video-save.primary"]);
  });

  it("keeps Melting trails off limits, but checked, while Cumulative is off", async () => {
    await openWith(3);
    expect(disabled("#video-melt")).toBe(true);
    for (const id of ["#video-cumulative", "#video-melt", "#video-cumulative"]) {
      $<HTMLInputElement>(id)!.click();
      flushSync();
    }
    expect([disabled("#video-melt"), $<HTMLInputElement>("#video-melt")!.checked]).toEqual([true, true]);
  });

  it("follows the frame rate in its label while dragged, and with the bitrate on release", async () => {
    await openWith(48);
    setRange("#video-fps", 60, false);
    expect([text(".videofield:nth-of-type(1) span"), timelapse.bitrateMbps]).toEqual(["Frames per second: 60", 14]);
    setRange("#video-fps", 60, true);
    expect(text(".videofield:nth-of-type(2) span")).toBe("Bitrate: 35 Mbit/s");
    setRange("#video-bitrate", 20, true);
    expect([timelapse.bitrateMbps, timelapse.fps, text("#video-meta")]).toEqual([20, 60, "Duration: 0.8 s · size ≈ 2 MB"]);
    const size = $<HTMLSelectElement>("#video-size")!;
    size.value = "1280";
    size.dispatchEvent(new Event("change", { bubbles: true }));
    flushSync();
    expect([timelapse.maxEdge, timelapse.bitrateMbps]).toEqual([1280, 16]);
  });

  it("closes by Close, by Esc and by a click pressed on the backdrop, never from inside the box", async () => {
    await openWith(2);
    pointerClick($("#timelapse-dialog")!, $("#timelapse-modal")!);
    pointerClick($("#timelapse-modal")!, $(".abouttag")!);
    expect($("#timelapse-dialog")).not.toBeNull();
    pointerClick($("#timelapse-modal")!, $("#timelapse-modal")!);
    expect($("#timelapse-dialog")).toBeNull();

    await click("#timelapse-open");
    expect(escape().defaultPrevented).toBe(true);
    expect($("#timelapse-dialog")).toBeNull();
    // Closed, the dialog leaves Esc to the others.
    expect(escape().defaultPrevented).toBe(false);

    await click("#timelapse-open");
    await click("#video-close");
    expect($("#timelapse-dialog")).toBeNull();
  });
});

describe("an export in the dialog", () => {
  it("runs with its progress and Stop, locked against changes and closing, and ends with the toast", async () => {
    await openWith(4);
    await click("#video-save");
    expect($("#timelapse-dialog")!.dataset.exporting).toBe("true");
    expect(["#video-cumulative", "#video-melt", "#video-reverse", "#video-fps", "#video-bitrate", "#video-size"].map(disabled)).toEqual(
      [true, true, true, true, true, true],
    );
    expect($$(".videoactions button").map((b) => `${b.id}.${b.className}`)).toEqual(["video-stop.ghost"]);
    send({ type: "videoProgress", done: 1, total: 4, phase: "frames" });
    const progress = $("#video-progress")!;
    expect([text("#video-status"), progress.dataset.done, progress.dataset.total, $<HTMLElement>(".videoprogress .fill")!.style.width]).toEqual([
      "Frame: 1/4 (25%) · left: —",
      "1",
      "4",
      "25%",
    ]);

    escape();
    pointerClick($("#timelapse-modal")!, $("#timelapse-modal")!);
    expect($("#timelapse-dialog")).not.toBeNull();

    send({ type: "videoDone", path: "/v/night.avi", frames: 4 });
    expect($("#timelapse-dialog")).toBeNull();
    expect([text(".toast.info span"), disabled("#timelapse-open")]).toEqual(["Video ready: 4 frames · /v/night.avi", false]);
  });

  it("Stop gives back Close and Save at once; a new export is not driven by the stopped one", async () => {
    await openWith(4);
    await click("#video-save");
    await click("#video-stop");
    expect(fake.commands()).toContain("cancel_timelapse");
    expect([$("#video-progress"), $$(".videoactions button").map((b) => b.id)]).toEqual([null, ["video-close", "video-save"]]);
    const stopped = fake.calls.filter((c) => c.cmd === "export_timelapse")[0].args.onEvent;

    await click("#video-save");
    fake.emit(stopped, { type: "videoDone", path: "/v/night.mp4", frames: 2 });
    flushSync();
    expect([$("#timelapse-dialog")?.dataset.exporting, text(".toast.info span")]).toEqual([
      "true",
      "Video ready: 2 frames · /v/night.mp4",
    ]);
    expect($$(".videoactions button").map((b) => b.id)).toEqual(["video-stop"]);
  });
});
