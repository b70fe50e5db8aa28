import { beforeEach, describe, expect, it } from "vitest";
import type { FrameInfo, StackEvent } from "./backend";
import type { FakeTransport } from "./bridge";
import { frames } from "./frames.svelte";
import { options } from "./options.svelte";
import { page, showInfo } from "./page.svelte";
import { view } from "./preview.svelte";
import { result } from "./result.svelte";
import { captureSeconds } from "./helpers";
import { run } from "./run.svelte";
import { deferred, errorRow, freshPage, okRow, settle } from "../testing.svelte";

/** Frames a minute apart from 22:00:00, in capture order. */
function series(n: number, more: Partial<Extract<FrameInfo, { status: "ok" }>> = {}) {
  return Array.from({ length: n }, (_, i) =>
    okRow(`/n/IMG_${String(i).padStart(4, "0")}.CR2`, {
      taken_at: `2024:06:11 22:${String(i).padStart(2, "0")}:00`,
      ...more,
    }),
  );
}

let fake: FakeTransport;
let now = 0;

beforeEach(() => {
  fake = freshPage({ start_stack: () => 7, cancel_stack: () => null, resume_stack: () => null });
  now = 0;
  run.clock = () => now;
});

/** The channel of the last call of `cmd`. */
function channelOf(cmd: string): unknown {
  const call = fake.calls.filter((c) => c.cmd === cmd).at(-1);
  if (!call) throw new Error(`no ${cmd} call`);
  return call.args.onEvent;
}

const send = (cmd: string, ...messages: StackEvent[]) => fake.emit(channelOf(cmd), ...messages);

async function started(n = 5): Promise<void> {
  frames.lights = series(n);
  await run.startRun();
}

describe("what a run is given", () => {
  const raw = { kind: "Raw" as const };
  it.each<{
    name: string;
    lights: FrameInfo[];
    darks: FrameInfo[];
    set: Partial<typeof options>;
    expect: Record<string, unknown>;
  }>([
    {
      name: "lighten sends its mode alone, whatever reverse holds",
      lights: series(3),
      darks: [],
      set: { mode: "lighten", reverse: true },
      expect: { mode: { mode: "lighten" }, darks: [], selfHot: false, removeSparks: false, removeStreaks: false },
    },
    {
      name: "a comet's tail spans every frame of the set, with the direction",
      lights: [...series(120), errorRow("/n/zz.gif")],
      darks: [],
      set: { mode: "comet", reverse: true },
      expect: { mode: { mode: "comet", tail_frames: 120, reverse: true } },
    },
    {
      name: "average",
      lights: series(2),
      darks: [],
      set: { mode: "average" },
      expect: { mode: { mode: "average" } },
    },
    {
      name: "ok darks in list order while subtracting; hot pixels then come from them",
      lights: series(2, raw),
      darks: [okRow("/d/1.jpg"), errorRow("/d/2.jpg"), okRow("/d/3.jpg")],
      set: { useDarks: true, useSelfHot: true, removeSparks: true },
      expect: { darks: ["/d/1.jpg", "/d/3.jpg"], selfHot: false, removeSparks: true },
    },
    {
      name: "without darks the kept hot-pixel choice goes out",
      lights: series(2, raw),
      darks: [okRow("/d/1.jpg")],
      set: { useDarks: false, useSelfHot: true },
      expect: { darks: [], selfHot: true },
    },
    {
      name: "darks of error rows only are no darks in use",
      lights: series(2, raw),
      darks: [errorRow("/d/1.jpg")],
      set: { useDarks: true, useSelfHot: true },
      expect: { darks: [], selfHot: true },
    },
    {
      name: "hot pixels and flashes need a raw frame",
      lights: series(2),
      darks: [],
      set: { useSelfHot: true, removeSparks: true },
      expect: { selfHot: false, removeSparks: false },
    },
  ])("$name", async ({ lights, darks, set, expect: want }) => {
    frames.lights = lights;
    frames.darks = darks;
    Object.assign(options, set);
    await run.startRun();
    const args = fake.calls.find((c) => c.cmd === "start_stack")!.args;
    expect(args.paths).toEqual(lights.filter((r) => r.status === "ok").map((r) => r.path));
    expect(args).toMatchObject(want);
    expect(run.progress).toEqual({ done: 0, total: (args.paths as string[]).length });
  });
});

describe("starting a run", () => {
  it("does nothing without frames or while one runs", async () => {
    await run.startRun();
    frames.lights = [errorRow("/n/a.gif")];
    await run.startRun();
    frames.lights = series(2);
    run.running = true;
    await run.startRun();
    expect(fake.commands()).toEqual([]);
  });

  it("shows the Stack step and resets the display before the answer, then keeps the job", async () => {
    frames.lights = series(3, { width: 4000, height: 3000, kind: "Raw" });
    page.errorToast = "an old failure";
    showInfo("an old note");
    run.skipped = 4;
    result.attach(6);
    result.showPreview("final-1");
    view.fullPreviewUrl = "preview://localhost/6?full=1&v=2";
    view.zoom = { scale: 3, x: 10, y: 0 };
    const answer = deferred<number>();
    fake.on("start_stack", () => answer.promise);
    const start = run.startRun();
    expect({
      step: page.step,
      running: run.running,
      job: result.jobId,
      toasts: [page.errorToast, page.infoToast],
      urls: [result.previewUrl, view.fullPreviewUrl],
      zoom: view.zoom,
      skipped: run.skipped,
      size: result.size,
      raw: result.hasRaw,
    }).toEqual({
      step: "stack",
      running: true,
      job: null,
      toasts: [null, null],
      urls: [null, null],
      zoom: { scale: 1, x: 0, y: 0 },
      skipped: 0,
      size: { w: 4000, h: 3000 },
      raw: true,
    });
    // Messages may come before the answer: what needs the job is left out.
    send("start_stack", { type: "progress", done: 1, total: 3, ms: 10 }, { type: "previewReady", version: 1 });
    expect([run.progress, result.previewUrl]).toEqual([{ done: 1, total: 3 }, null]);
    answer.resolve(7);
    await start;
    expect(result.jobId).toBe(7);
    send("start_stack", { type: "previewReady", version: 2 });
    expect(result.previewUrl).toBe("preview://localhost/7?v=2");
  });

  it("a refused start shows its text and leaves the earlier result in view", async () => {
    await started();
    send("start_stack", { type: "done", stacked: 5, skipped: 0, cancelled: false, width: 6000, height: 4000 });
    view.zoom = { scale: 2, x: 5, y: 5 };
    view.fullPreviewUrl = "preview://localhost/7?full=1&v=1";
    const before = { url: result.previewUrl, outcome: run.outcome, progress: run.progress };
    fake.on("start_stack", () => Promise.reject("run quality analysis first — streak geometry comes from it"));
    await run.startRun();
    expect(page.errorToast).toBe("start_stack: run quality analysis first — streak geometry comes from it");
    expect(page.step).toBe("stack");
    expect({ url: result.previewUrl, outcome: run.outcome, progress: run.progress }).toEqual(before);
    expect([result.jobId, run.running, run.resultReady]).toEqual([7, false, true]);
    expect([view.zoom, view.fullPreviewUrl]).toEqual([{ scale: 2, x: 5, y: 5 }, "preview://localhost/7?full=1&v=1"]);
  });
});

describe("the run's messages", () => {
  it("drive the phase, the counts, skips, live previews and the finish", async () => {
    await started(5);
    const seen: string[] = [];
    const step = (...m: StackEvent[]) => {
      send("start_stack", ...m);
      seen.push(run.statusLine);
    };
    step({ type: "status", phase: "master_dark", count: 3 });
    step({ type: "status", phase: "streaks", count: 2 });
    step({ type: "status", phase: "gap_fill", count: 1 } as unknown as StackEvent);
    step({ type: "progress", done: 1, total: 5, ms: 900 });
    step({ type: "skipped", index: 1, reason: 'LoadFailed("bad")' }, { type: "progress", done: 2, total: 5, ms: 900 });
    step({ type: "previewReady", version: 3 });
    expect(result.previewUrl).toBe("preview://localhost/7?v=3");
    expect(run.percent).toBe(60);
    step({ type: "done", stacked: 4, skipped: 1, cancelled: false, width: 5990, height: 3990 });
    // A finished run's bar is full, the skipped frame counted as dealt with.
    expect(run.percent).toBe(100);
    expect(seen).toEqual([
      "Building master dark from 3 frames…",
      "Cutting trails out of 2 frames…",
      // A phase the page does not know: the counts line, empty while nothing is stacked yet.
      "",
      "1 / 5 · left: —",
      "2 / 5 · left: — · skipped 1",
      "2 / 5 · left: — · skipped 1",
      "2 / 5 · skipped 1 · light: 4 min",
    ]);
    expect(run.outcome).toEqual({ cancelled: false, stacked: 4, skipped: 1, width: 5990, height: 3990, total: 5 });
    expect([run.running, run.resultReady, run.canResume]).toEqual([false, true, false]);
    expect(result.size).toEqual({ w: 5990, h: 3990 });
    expect(result.previewUrl).toMatch(/^preview:\/\/localhost\/7\?v=final-\d+$/);
  });

  it("a failure shows the back end's text alone and offers nothing", async () => {
    await started();
    send("start_stack", { type: "status", phase: "hot_map", count: 5 }, { type: "failed", message: "all 5 frames were skipped, nothing was stacked" });
    expect(page.errorToast).toBe("all 5 frames were skipped, nothing was stacked");
    expect([run.running, run.status, run.outcome, run.resultReady, run.canResume]).toEqual([false, null, null, false, false]);
  });

  it("the remaining time counts skipped frames as done", async () => {
    await started(20);
    for (let done = 1; done <= 8; done++) {
      now = done * 500;
      send("start_stack", { type: "progress", done, total: 20, ms: 500 });
    }
    // 7 frames in 3.5 s since the first sample; 12 left.
    expect(run.eta).toBeCloseTo(6);
    send("start_stack", { type: "skipped", index: 8, reason: "x" });
    now = 4500;
    send("start_stack", { type: "progress", done: 9, total: 20, ms: 500 });
    expect(run.eta).toBeCloseTo((10 * 4000) / 8 / 1000);
    expect(run.statusLine).toBe("9 / 20 · left: ~5 s · skipped 1");
  });
});

describe("stop and resume", () => {
  it("Stop before the job is known sends nothing; afterwards it asks to cancel and ignores a refusal", async () => {
    const answer = deferred<number>();
    fake.on("start_stack", () => answer.promise);
    frames.lights = series(3);
    const start = run.startRun();
    run.stopRun();
    expect(fake.commands()).toEqual(["start_stack"]);
    answer.resolve(7);
    await start;
    fake.on("cancel_stack", () => Promise.reject("whatever"));
    run.stopRun();
    await settle(1);
    expect(fake.calls.at(-1)).toEqual({ cmd: "cancel_stack", args: { job: 7 } });
    expect([run.running, page.errorToast]).toEqual([true, null]);
  });

  it("stopped in preparation: 0 done with the whole set's light span, Resume starts over", async () => {
    await started(5);
    send("start_stack", { type: "status", phase: "hot_map", count: 5 }, { type: "cancelled" });
    expect([run.running, run.stoppedInPreparation, run.canResume, run.resultReady]).toEqual([false, true, true, false]);
    expect(run.statusLine).toBe("0 / 5 · light: 4 min");
    await run.resumeRun();
    expect(fake.calls.at(-1)!.args).toMatchObject({ job: 7 });
    expect([run.running, run.stoppedInPreparation, run.canResume]).toEqual([true, false, false]);
  });

  it("the user's Stop before the first fold is the stopped state, not an error; unasked it stays one", async () => {
    const cancelled: StackEvent = { type: "failed", message: "cancelled before any frame was stacked" };
    await started(5);
    run.stopRun();
    send("start_stack", { type: "status", phase: "streaks", count: 5 }, cancelled);
    expect([run.running, run.stoppedInPreparation, run.canResume, page.errorToast]).toEqual([false, true, true, null]);
    expect(run.statusLine).toBe("0 / 5 · light: 4 min");

    // Without a Stop of this run (the one before does not count) it is the back end's failure.
    await run.resumeRun();
    send("resume_stack", cancelled);
    expect([run.stoppedInPreparation, page.errorToast]).toEqual([false, "cancelled before any frame was stacked"]);
    // And a Stop does not turn another failure into a stop.
    await run.resumeRun();
    run.stopRun();
    send("resume_stack", { type: "failed", message: "disk full" });
    expect([run.stoppedInPreparation, page.errorToast]).toEqual([false, "disk full"]);
  });

  it("stopped after some frames: the partial result, Resume continues on a new channel", async () => {
    await started(10);
    page.errorToast = "an old failure";
    send(
      "start_stack",
      { type: "progress", done: 3, total: 10, ms: 1 },
      { type: "skipped", index: 3, reason: "x" },
      { type: "done", stacked: 3, skipped: 1, cancelled: true, width: 6000, height: 4000 },
    );
    expect([run.resultReady, run.canResume]).toEqual([true, true]);
    // The first done + skipped frames: 22:00 to 22:03.
    expect(run.statusLine).toBe("3 / 10 · skipped 1 · light: 3 min");
    await run.resumeRun();
    expect([run.running, run.outcome, page.errorToast, run.skipped]).toEqual([true, null, null, 1]);
    // The old channel is no longer listened to.
    send("start_stack", { type: "done", stacked: 3, skipped: 1, cancelled: true, width: 1, height: 1 });
    expect(run.running).toBe(true);
    send("resume_stack", { type: "progress", done: 5, total: 10, ms: 1 }, { type: "done", stacked: 9, skipped: 1, cancelled: false, width: 6000, height: 4000 });
    expect(run.outcome).toMatchObject({ stacked: 9, skipped: 1, cancelled: false, total: 10 });
    expect(run.canResume).toBe(false);
  });

  it("a stop with everything dealt with offers no Resume", async () => {
    await started(4);
    send("start_stack", { type: "progress", done: 3, total: 4, ms: 1 }, { type: "done", stacked: 3, skipped: 1, cancelled: true, width: 6, height: 4 });
    expect(run.canResume).toBe(false);
  });

  it("a refused resume shows its text and keeps the stopped result and its Resume", async () => {
    await started(10);
    send("start_stack", { type: "progress", done: 3, total: 10, ms: 1 }, { type: "done", stacked: 3, skipped: 0, cancelled: true, width: 6000, height: 4000 });
    const outcome = run.outcome;
    fake.on("resume_stack", () => Promise.reject("nothing left to stack"));
    await run.resumeRun();
    expect(page.errorToast).toBe("resume_stack: nothing left to stack");
    expect([run.running, run.outcome, run.resultReady, run.canResume]).toEqual([false, outcome, true, true]);
  });

  it("Resume does nothing without a job or while a run goes", async () => {
    await run.resumeRun();
    await started();
    await run.resumeRun();
    expect(fake.commands()).toEqual(["start_stack"]);
  });
});

describe("light span", () => {
  it.each([
    ["2024:06:11 22:00:00", 1718143200],
    ["2024-06-11T22:00:00.5+02:00", 1718143200],
    ["2024:06:11 22:00", null],
    ["11.06.2024 22:00:00", null],
    [null, null],
  ])("capture time %j reads as %j", (text, seconds) => {
    expect(captureSeconds(text)).toBe(seconds);
  });

  it("needs two different times", async () => {
    await started(1);
    send("start_stack", { type: "progress", done: 1, total: 1, ms: 1 }, { type: "done", stacked: 1, skipped: 0, cancelled: false, width: 6, height: 4 });
    expect(run.statusLine).toBe("1 / 1");
  });
});
