import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import type { FrameInfo, QaEvent, QaResultDto } from "./backend";
import type { FakeTransport } from "./bridge";
import { installStaleNotice, qaGroups, startAnalysis, trailSwitchChanged } from "./analysis.svelte";
import { frames } from "./frames.svelte";
import { setBeaconDetect, trail } from "./knobs.svelte";
import { options } from "./options.svelte";
import { page } from "./page.svelte";
import { analysisSeconds, quality } from "./quality.svelte";
import { run } from "./run.svelte";
import { moveSelection } from "./view-list.svelte";
import { grid } from "./grid.svelte";
import { deferred, effectRoot, errorRow, freshPage, okRow, settle } from "../testing.svelte";

let fake: FakeTransport;
let now = 0;
let removeReactions: (() => void) | null = null;

const lights = (n: number, more: Partial<Extract<FrameInfo, { status: "ok" }>> = {}) =>
  Array.from({ length: n }, (_, i) => okRow(`/n/${String(i).padStart(3, "0")}.jpg`, more));

const row = (path: string, flags: QaResultDto["flags"] = [], score = 80): QaResultDto => ({
  path,
  flags,
  score,
  star_count: 120,
  hfd: 2.5,
  message: null,
});

beforeEach(() => {
  fake = freshPage({
    analyze_frames: () => null,
    cancel_analysis: () => null,
    reevaluate_qa: () => [],
    set_beacon_detect: () => null,
    start_stack: () => 3,
  });
  now = 0;
  quality.clock = () => now;
});

afterEach(() => {
  removeReactions?.();
  removeReactions = null;
});

/** The analysis channels in the order they were handed out. */
const channels = () => fake.calls.filter((c) => c.cmd === "analyze_frames").map((c) => c.args.onEvent);
const send = (channel: unknown, ...m: QaEvent[]) => fake.emit(channel, ...m);
const lastChannel = () => channels().at(-1);

/** What the Analysis group shows of the running analysis. */
const shown = () => ({
  running: quality.analysisRunning,
  progress: quality.analysisProgress,
  stage: quality.analysisStage,
  eta: quality.analysisEta,
});

describe("an analysis", () => {
  it("sends every ok light with the sensitivity and the trail switch, excluded and odd sizes too", async () => {
    frames.lights = [...lights(3), okRow("/n/small.jpg", { width: 300, height: 200 }), errorRow("/n/bad.gif")];
    quality.excluded = new Set(["/n/001.jpg"]);
    quality.qaSensitivity = 150;
    quality.cutStreaks = true;
    await startAnalysis();
    const args = fake.calls.find((c) => c.cmd === "analyze_frames")!.args;
    expect(args).toMatchObject({
      paths: ["/n/000.jpg", "/n/001.jpg", "/n/002.jpg", "/n/small.jpg"],
      sensitivity: 1.5,
      withStreaks: true,
    });
    expect(shown()).toEqual({ running: true, progress: { done: 0, total: 4 }, stage: null, eta: null });
  });

  it("does nothing without ok lights or while one runs", async () => {
    frames.lights = [errorRow("/n/bad.gif")];
    await startAnalysis();
    frames.lights = lights(2);
    await startAnalysis();
    await startAnalysis();
    expect(fake.commands()).toEqual(["analyze_frames"]);
  });

  it("follows progress and the stage, and finishes with the rows, the settings and a toast", async () => {
    frames.lights = lights(20);
    trail.knobs = { detect: 70, scope: 40, protect: 10 };
    trail.beaconDetect = true;
    page.infoToast = "an old note";
    await startAnalysis();
    expect(page.infoToast).toBeNull();
    const seen: (number | null)[] = [];
    for (let done = 1; done <= 8; done++) {
      now = done * 500;
      send(lastChannel(), { type: "qaProgress", done, total: 20 });
      seen.push(quality.analysisEta);
    }
    // 7 frames in 3.5 s since the first sample, 12 left.
    expect(seen.slice(0, 4)).toEqual([null, null, null, null]);
    expect(seen.at(-1)).toBeCloseTo(6);
    expect(quality.analysisProgress).toEqual({ done: 8, total: 20 });
    send(lastChannel(), { type: "qaStage", stage: "tracks" });
    expect(shown()).toMatchObject({ running: true, stage: "tracks", eta: null });
    now = 12_400;
    const rows = [row("/n/000.jpg", ["wind"]), row("/n/001.jpg")];
    send(lastChannel(), { type: "qaDone", results: rows });
    expect(shown()).toEqual({ running: false, progress: { done: 8, total: 20 }, stage: null, eta: null });
    expect([...quality.qaResults.entries()]).toEqual([
      ["/n/000.jpg", rows[0]],
      ["/n/001.jpg", rows[1]],
    ]);
    expect(quality.analysedWith).toEqual({ detect: 70, scope: 40, beacons: true, streaks: false });
    expect(page.infoToast).toBe("Analysis finished: 2 frames in 12 s");
  });

  it("keeps the highest count when progress arrives out of order", async () => {
    frames.lights = lights(5);
    await startAnalysis();
    send(lastChannel(), { type: "qaProgress", done: 3, total: 5 }, { type: "qaProgress", done: 2, total: 5 });
    expect(quality.analysisProgress).toEqual({ done: 3, total: 5 });
  });

  it.each([
    [0.05, "0.1"],
    [9.94, "9.9"],
    [9.96, "10.0"],
    [10, "10"],
    [12.4, "12"],
    [12.5, "13"],
  ])("gives %s s in the finishing toast as %s", (seconds, text) => {
    expect(analysisSeconds(seconds)).toBe(text);
  });

  it("a refusal shows its text, leaves the running state and keeps the earlier rows", async () => {
    frames.lights = lights(2);
    quality.qaResults = new Map([["/n/000.jpg", row("/n/000.jpg")]]);
    fake.on("analyze_frames", () => Promise.reject("no back end"));
    await startAnalysis();
    expect(page.errorToast).toBe("qa: no back end");
    expect(shown()).toMatchObject({ running: false, stage: null, eta: null });
    expect(quality.qaResults.size).toBe(1);
    // Nothing the refused call's channel might carry changes the page.
    send(lastChannel(), { type: "qaDone", results: [] });
    expect(quality.qaResults.size).toBe(1);
  });

  it("a failure shows its text, leaves the running state and keeps the rows, the settings and the warnings", async () => {
    frames.lights = lights(2);
    const old = new Map([["/n/000.jpg", row("/n/000.jpg", ["cloud"])]]);
    quality.qaResults = old;
    const analysed = { detect: 50, scope: 50, beacons: false, streaks: false };
    quality.analysedWith = analysed;
    quality.setCutStreaks(true);
    page.infoToast = null;
    await startAnalysis();
    send(lastChannel(), { type: "qaProgress", done: 2, total: 2 }, { type: "qaStage", stage: "tracks" });
    send(lastChannel(), { type: "qaFailed", message: "poisoned lock: another task failed inside" });
    expect(shown()).toMatchObject({ running: false, stage: null, eta: null });
    expect(page.errorToast).toBe("qa: poisoned lock: another task failed inside");
    expect(page.infoToast).toBeNull();
    expect([quality.qaResults, quality.analysedWith, quality.trailAnalysisMissing]).toEqual([old, analysed, true]);
    // What the failed run's channel might still carry changes nothing.
    send(lastChannel(), { type: "qaDone", results: [] });
    expect(quality.qaResults).toBe(old);
  });
});

describe("a frame the analysis could not decode", () => {
  const unreadable: QaResultDto = { ...row("/n/001.jpg", [], 0), star_count: 0, message: "the JPEG data ends early" };

  it("shows the decoder's text instead of a grade and counts as out of line", () => {
    frames.lights = lights(3);
    quality.qaResults = new Map([
      ["/n/000.jpg", row("/n/000.jpg")],
      ["/n/001.jpg", unreadable],
      ["/n/002.jpg", row("/n/002.jpg", ["focus"])],
    ]);
    const texts = (p: string) => [quality.flagText(p), quality.okText(p), quality.unreadableText(p)];
    expect(texts("/n/001.jpg")).toEqual([null, null, "Unreadable: the JPEG data ends early"]);
    expect(texts("/n/000.jpg")).toEqual([null, "All good · score 80 · stars 120", null]);
    expect(qaGroups.flaggedPaths).toEqual(["/n/001.jpg", "/n/002.jpg"]);
    qaGroups.toggleGroup(qaGroups.excludeGroups.find((g) => g.id === "ex-flagged")!);
    expect([...quality.excluded]).toEqual(["/n/001.jpg", "/n/002.jpg"]);
  });
});

describe("stopping an analysis", () => {
  it("cancels, leaves the running state at once and keeps the earlier results", async () => {
    frames.lights = lights(4);
    const old = new Map([["/n/000.jpg", row("/n/000.jpg", ["cloud"])]]);
    quality.qaResults = old;
    quality.analysedWith = { detect: 50, scope: 50, beacons: false, streaks: false };
    await startAnalysis();
    send(lastChannel(), { type: "qaProgress", done: 2, total: 4 }, { type: "qaStage", stage: "tracks" });
    const answer = deferred<null>();
    fake.on("cancel_analysis", () => answer.promise);
    const stopped = quality.stopAnalysis();
    expect(shown()).toMatchObject({ running: false, stage: null, eta: null });
    answer.reject("gone");
    await stopped;
    expect(fake.commands()).toEqual(["analyze_frames", "cancel_analysis"]);
    expect([quality.qaResults, quality.analysedWith?.detect, page.errorToast]).toEqual([old, 50, null]);
  });

  it("ignores what the stopped analysis still sends, and what it sends after a new one started", async () => {
    frames.lights = lights(4);
    await startAnalysis();
    const first = lastChannel();
    await quality.stopAnalysis();
    send(first, { type: "qaProgress", done: 3, total: 4 }, { type: "qaStage", stage: "tracks" });
    expect(shown()).toEqual({ running: false, progress: { done: 0, total: 4 }, stage: null, eta: null });
    await startAnalysis();
    const second = lastChannel();
    expect(second).not.toBe(first);
    send(first, { type: "qaProgress", done: 4, total: 4 }, { type: "qaDone", results: [row("/n/000.jpg", ["focus"])] });
    expect(shown()).toEqual({ running: true, progress: { done: 0, total: 4 }, stage: null, eta: null });
    expect(quality.qaResults.size).toBe(0);
    send(second, { type: "qaProgress", done: 1, total: 4 });
    expect(quality.analysisProgress).toEqual({ done: 1, total: 4 });
    send(second, { type: "qaDone", results: lights(4).map((f) => row(f.path)) });
    expect([quality.analysisRunning, quality.qaResults.size]).toEqual([false, 4]);
    // A finished analysis's channel is not listened to either.
    send(second, { type: "qaProgress", done: 2, total: 4 });
    expect(quality.analysisProgress).toEqual({ done: 1, total: 4 });
  });
});

describe("regrading", () => {
  const graded = () => new Map(lights(2).map((f) => [f.path, row(f.path)]));

  it("sends the sensitivity on every move and takes each answer in turn", async () => {
    frames.lights = lights(2);
    quality.qaResults = graded();
    const answers = [deferred<QaResultDto[]>(), deferred<QaResultDto[]>()];
    let n = 0;
    fake.on("reevaluate_qa", () => answers[n++].promise);
    quality.setSensitivity(120);
    quality.setSensitivity(60);
    expect(fake.calls.map((c) => c.args)).toEqual([{ sensitivity: 1.2 }, { sensitivity: 0.6 }]);
    expect(quality.qaSensitivity).toBe(60);
    answers[0].resolve([row("/n/000.jpg", ["wind"])]);
    await settle(1);
    expect([...quality.qaResults.keys()]).toEqual(["/n/000.jpg"]);
    answers[1].resolve([row("/n/000.jpg"), row("/n/001.jpg", ["cloud"])]);
    await settle(1);
    expect(quality.flagText("/n/001.jpg")).toBe("clouds · score 80 · stars 120");
  });

  it("asks nothing before the first analysis or while one runs", async () => {
    frames.lights = lights(2);
    quality.setSensitivity(70);
    quality.qaResults = graded();
    await startAnalysis();
    quality.setSensitivity(80);
    expect(fake.commands()).toEqual(["analyze_frames"]);
    expect(quality.qaSensitivity).toBe(80);
    // The running analysis grades with what it was started at.
    expect(fake.calls[0].args.sensitivity).toBe(0.7);
  });

  it("a refusal shows its text and keeps the rows", async () => {
    const before = graded();
    quality.qaResults = before;
    fake.on("reevaluate_qa", () => Promise.reject("no analysis has been run yet"));
    await quality.regrade();
    expect([page.errorToast, quality.qaResults]).toEqual(["qa: no analysis has been run yet", before]);
  });

  it("an answer that comes after the list was cleared brings no rows back", async () => {
    frames.lights = lights(2);
    quality.qaResults = graded();
    const answer = deferred<QaResultDto[]>();
    fake.on("reevaluate_qa", () => answer.promise);
    const regrade = quality.regrade();
    frames.clearBucket();
    answer.resolve([row("/n/000.jpg")]);
    await regrade;
    expect(quality.qaResults.size).toBe(0);
  });
});

describe("the trail switches", () => {
  const analysed = (streaks: boolean, beacons = false) => {
    quality.qaResults = new Map([["/n/000.jpg", row("/n/000.jpg")]]);
    quality.analysedWith = { detect: 50, scope: 50, beacons, streaks };
  };

  const trailAnalysisRunning = () => {
    quality.setCutStreaks(true);
    return startAnalysis();
  };

  /** Flips a box the way the Trails group does, and lets the follow-up calls run. */
  async function flip(box: "cut" | "beacon", on: boolean): Promise<void> {
    if (box === "cut") quality.setCutStreaks(on);
    else setBeaconDetect(on);
    await trailSwitchChanged();
    await settle(2);
  }

  it.each<{ name: string; before: () => Promise<void> | void; box: "cut" | "beacon"; on: boolean; calls: string[] }>([
    { name: "Remove trails on without an analysis starts one", before: () => {}, box: "cut", on: true, calls: ["analyze_frames"] },
    { name: "Remove trails on after one without trails starts one", before: () => analysed(false), box: "cut", on: true, calls: ["analyze_frames"] },
    { name: "Remove trails on after a current trail analysis starts none", before: () => analysed(true), box: "cut", on: true, calls: [] },
    { name: "the beacon box with Remove trails off starts none", before: () => analysed(true), box: "beacon", on: true, calls: [] },
    {
      name: "the beacon box with Remove trails on starts again",
      before: () => {
        analysed(true);
        quality.setCutStreaks(true);
      },
      box: "beacon",
      on: true,
      calls: ["analyze_frames"],
    },
    {
      name: "Remove trails off leaves a running analysis alone",
      before: trailAnalysisRunning,
      box: "cut",
      on: false,
      calls: ["analyze_frames"],
    },
    {
      name: "a running trail analysis with the same beacon switch goes on",
      before: trailAnalysisRunning,
      box: "cut",
      on: true,
      calls: ["analyze_frames"],
    },
    {
      name: "a running analysis without trails is stopped and started again",
      before: () => startAnalysis(),
      box: "cut",
      on: true,
      calls: ["analyze_frames", "cancel_analysis", "analyze_frames"],
    },
    {
      name: "a running trail analysis is started again when the beacon box changes",
      before: trailAnalysisRunning,
      box: "beacon",
      on: true,
      calls: ["analyze_frames", "cancel_analysis", "analyze_frames"],
    },
  ])("$name", async ({ before, box, on, calls }) => {
    frames.lights = lights(3);
    await before();
    await flip(box, on);
    expect(fake.commands()).toEqual(calls);
    if (calls.at(-1) === "analyze_frames") {
      // Every analysis started here is one that looks for trails.
      expect(fake.calls.at(-1)!.args.withStreaks).toBe(true);
      expect(quality.analysisRunning).toBe(true);
    }
  });

  it("the restart waits for the cancel's answer", async () => {
    frames.lights = lights(3);
    await startAnalysis();
    const answer = deferred<null>();
    fake.on("cancel_analysis", () => answer.promise);
    quality.setCutStreaks(true);
    const changed = trailSwitchChanged();
    await settle(2);
    expect(fake.commands()).toEqual(["analyze_frames", "cancel_analysis"]);
    answer.resolve(null);
    await changed;
    expect(fake.commands()).toEqual(["analyze_frames", "cancel_analysis", "analyze_frames"]);
  });

  it("go off when a scan adds lights and when frames come over from the darks", async () => {
    const on = () => {
      quality.setCutStreaks(true);
      setBeaconDetect(true);
    };
    const state = () => [quality.cutStreaks, trail.beaconDetect];
    fake.on("scan_paths", () => [okRow("/n/000.jpg")]);
    frames.lights = lights(1);
    on();
    await frames.scanIntoBucket(["/n"]);
    // Only duplicates: nothing new.
    expect(state()).toEqual([true, true]);
    fake.on("scan_paths", () => [errorRow("/n/x.gif")]);
    await frames.scanIntoBucket(["/n/x.gif"]);
    expect(state()).toEqual([false, false]);
    on();
    page.bucket = "darks";
    fake.on("scan_paths", () => [okRow("/d/1.jpg")]);
    await frames.scanIntoBucket(["/d"]);
    expect(state()).toEqual([true, true]);
    grid.setSelection(["/d/1.jpg"]);
    moveSelection();
    expect(state()).toEqual([false, false]);
  });

  it("clearing the lights stops the analysis and forgets the series", async () => {
    frames.lights = lights(3);
    quality.setCutStreaks(true);
    quality.excluded = new Set(["/n/000.jpg", "/elsewhere"]);
    quality.viewFilter = "excluded";
    analysed(true);
    await startAnalysis();
    send(lastChannel(), { type: "qaProgress", done: 1, total: 3 });
    frames.clearBucket();
    await settle(1);
    expect(fake.commands()).toEqual(["analyze_frames", "cancel_analysis"]);
    expect({
      running: quality.analysisRunning,
      progress: quality.analysisProgress,
      results: quality.qaResults.size,
      with: quality.analysedWith,
      switches: [quality.cutStreaks, trail.beaconDetect],
      excluded: quality.excluded.size,
      filter: quality.viewFilter,
    }).toEqual({
      running: false,
      progress: { done: 0, total: 0 },
      results: 0,
      with: null,
      switches: [false, false],
      excluded: 0,
      filter: "all",
    });
  });

  it("count the stack set's frames with a trail", () => {
    frames.lights = [...lights(4), okRow("/n/small.jpg", { width: 10, height: 10 })];
    quality.qaResults = new Map(
      ["/n/000.jpg", "/n/001.jpg", "/n/002.jpg", "/n/small.jpg"].map((p) => [p, row(p, ["streak"])]),
    );
    quality.excluded = new Set(["/n/001.jpg"]);
    expect(qaGroups.streakCount).toBe(2);
  });
});

describe("stale and missing trail analyses", () => {
  const nothingAnalysed = () => {
    quality.qaResults = new Map();
    quality.analysedWith = null;
  };

  it.each<{ name: string; set: () => void; missing: boolean; stale: boolean }>([
    { name: "nothing analysed, trails off", set: nothingAnalysed, missing: false, stale: false },
    {
      name: "nothing analysed, trails on",
      set: () => {
        nothingAnalysed();
        quality.setCutStreaks(true);
      },
      missing: true,
      stale: false,
    },
    {
      name: "analysed without trails, trails on",
      set: () => {
        quality.setCutStreaks(true);
        quality.analysedWith = { detect: 50, scope: 50, beacons: false, streaks: false };
      },
      missing: true,
      stale: false,
    },
    { name: "the detect knob moved", set: () => (trail.knobs = { detect: 60, scope: 50, protect: 50 }), missing: false, stale: true },
    { name: "the scope knob moved", set: () => (trail.knobs = { detect: 50, scope: 20, protect: 50 }), missing: false, stale: true },
    { name: "only the protect knob moved", set: () => (trail.knobs = { detect: 50, scope: 50, protect: 90 }), missing: false, stale: false },
    { name: "the beacon switch changed", set: () => setBeaconDetect(true), missing: false, stale: true },
    {
      name: "changed, but no rows left",
      set: () => {
        setBeaconDetect(true);
        quality.qaResults = new Map();
      },
      missing: false,
      stale: false,
    },
  ])("$name", ({ set, missing, stale }) => {
    quality.qaResults = new Map([["/n/000.jpg", row("/n/000.jpg")]]);
    quality.analysedWith = { detect: 50, scope: 50, beacons: false, streaks: true };
    set();
    expect([quality.trailAnalysisMissing, quality.trailAnalysisStale]).toEqual([missing, stale]);
  });

  it("tell once each time the plan goes stale", () => {
    removeReactions = effectRoot(() => installStaleNotice());
    quality.qaResults = new Map([["/n/000.jpg", row("/n/000.jpg")]]);
    quality.analysedWith = { detect: 50, scope: 50, beacons: false, streaks: true };
    flushSync();
    expect(page.infoToast).toBeNull();
    setBeaconDetect(true);
    flushSync();
    expect(page.infoToast).toBe("Trail parameters changed — run the analysis again, otherwise the stack uses the old mask plan");
    page.infoToast = null;
    trail.knobs = { detect: 80, scope: 50, protect: 50 };
    flushSync();
    expect(page.infoToast).toBeNull();
    trail.knobs = { detect: 50, scope: 50, protect: 50 };
    setBeaconDetect(false);
    flushSync();
    setBeaconDetect(true);
    flushSync();
    expect(page.infoToast).not.toBeNull();
  });

  it("turn into the start's warning and what it asks of the back end", async () => {
    frames.lights = lights(2);
    quality.setCutStreaks(true);
    await run.startRun();
    expect(page.infoToast).toBe(
      "Trail removal is on but the analysis did not look for trails — run the analysis, otherwise there is nothing to remove",
    );
    expect(fake.calls.at(-1)!.args.removeStreaks).toBe(false);
    run.running = false;
    quality.qaResults = new Map([["/n/000.jpg", row("/n/000.jpg")]]);
    quality.analysedWith = { detect: 50, scope: 50, beacons: true, streaks: true };
    await run.startRun();
    expect(page.infoToast).toBe("Trail parameters changed — run the analysis again, otherwise the stack uses the old mask plan");
    expect(fake.calls.at(-1)!.args.removeStreaks).toBe(true);
    expect(options.stackSet).toHaveLength(2);
  });
});

describe("the beacon switch after start-up", () => {
  it("is stored and sent on every change once the start-up has ended, not before", async () => {
    localStorage.clear();
    setBeaconDetect(true);
    trail.knobsReady = true;
    expect([fake.commands(), localStorage.getItem("beaconDetect")]).toEqual([[], null]);
    setBeaconDetect(false);
    expect([fake.calls, localStorage.getItem("beaconDetect")]).toEqual([[{ cmd: "set_beacon_detect", args: { on: false } }], "false"]);
    fake.on("set_beacon_detect", () => Promise.reject("state is gone"));
    setBeaconDetect(true);
    await settle(1);
    expect([page.errorToast, trail.beaconDetect, localStorage.getItem("beaconDetect")]).toEqual([
      "beacon detect: state is gone",
      true,
      "true",
    ]);
  });

  it("reaches the back end before the analysis that the change starts", async () => {
    frames.lights = lights(2);
    trail.knobsReady = true;
    quality.setCutStreaks(true);
    quality.qaResults = new Map([["/n/000.jpg", row("/n/000.jpg")]]);
    quality.analysedWith = { detect: 50, scope: 50, beacons: false, streaks: true };
    setBeaconDetect(true);
    await trailSwitchChanged();
    expect(fake.commands()).toEqual(["set_beacon_detect", "analyze_frames"]);
  });
});
