import { beforeEach, describe, expect, it } from "vitest";
import type { FrameInfo, VideoEvent } from "./backend";
import type { FakeTransport } from "./bridge";
import { frames } from "./frames.svelte";
import { look } from "./look.svelte";
import { options } from "./options.svelte";
import { page } from "./page.svelte";
import { quality } from "./quality.svelte";
import { video } from "./startup.svelte";
import { autoBitrate, edgeCaption, timelapse } from "./timelapse.svelte";
import { deferred, errorRow, freshPage, okRow, settle } from "../testing.svelte";

const DIMS_6000 = [
  [3840, 2560],
  [1920, 1280],
  [1280, 852],
];

function series(n: number, more: Partial<Extract<FrameInfo, { status: "ok" }>> = {}) {
  return Array.from({ length: n }, (_, i) => okRow(`/n/IMG_${String(i).padStart(4, "0")}.JPG`, more));
}

let fake: FakeTransport;
let now = 0;

beforeEach(() => {
  fake = freshPage({
    video_dims: () => DIMS_6000,
    "plugin:dialog|save": () => "/v/night.mp4",
    export_timelapse: () => null,
    cancel_timelapse: () => null,
  });
  now = 0;
  timelapse.clock = () => now;
});

const callsOf = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);

/** The channels of the exports started so far, oldest first. */
const channels = () => callsOf("export_timelapse").map((c) => c.args.onEvent);

const send = (channel: unknown, ...messages: VideoEvent[]) => fake.emit(channel, ...messages);

async function opened(n = 5): Promise<void> {
  frames.lights = series(n);
  await timelapse.openTimelapseDialog();
}

async function exporting(n = 5): Promise<unknown> {
  await opened(n);
  await timelapse.startTimelapse();
  return channels().at(-1);
}

describe("automatic bitrate", () => {
  it.each([
    [1920, 1080, 24, 12],
    [1920, 1280, 24, 14],
    [3840, 2560, 60, 120],
    [1280, 720, 5, 2],
    // 4.5 exactly: a half goes up, even where 0.24 is not exact in binary.
    [2500, 300, 25, 5],
    [0, 0, 24, 2],
  ])("%i × %i at %i fps gives %i Mbit/s", (w, h, fps, mbps) => {
    expect(autoBitrate(w, h, fps)).toBe(mbps);
  });

  it("captions an edge by its size once known, else by the edge", () => {
    expect([edgeCaption(1280, [1280, 852]), edgeCaption(1280, null)]).toEqual(["1280×852", "1280px"]);
  });
});

describe("opening the dialog", () => {
  it("asks the sizes for the first frame of the set and makes the bitrate automatic", async () => {
    frames.lights = [errorRow("/n/0.gif"), ...series(3, { width: 6000, height: 4000 })];
    quality.excluded = new Set(["/n/IMG_0000.JPG"]);
    timelapse.bitrateMbps = 40;
    await timelapse.openTimelapseDialog();
    expect(timelapse.timelapseOpen).toBe(true);
    expect(callsOf("video_dims").map((c) => c.args)).toEqual([{ width: 6000, height: 4000, edges: [3840, 1920, 1280] }]);
    expect([timelapse.dimsOf(1920), timelapse.dimsOf(1280), timelapse.bitrateMbps]).toEqual([[1920, 1280], [1280, 852], 14]);

    // Every opening asks again, so a bitrate set by hand gives way to the automatic one.
    timelapse.timelapseOpen = false;
    timelapse.bitrateMbps = 80;
    await timelapse.openTimelapseDialog();
    expect([callsOf("video_dims").length, timelapse.bitrateMbps]).toEqual([2, 14]);
  });

  it("keeps the bitrate and forgets the sizes when they cannot be had", async () => {
    await opened();
    fake.on("video_dims", () => {
      throw "no frames";
    });
    timelapse.timelapseOpen = false;
    timelapse.bitrateMbps = 33;
    await timelapse.openTimelapseDialog();
    expect([timelapse.timelapseOpen, timelapse.videoDims, timelapse.bitrateMbps]).toEqual([true, [], 33]);
    // Without sizes the frame rate and the edge leave the bitrate alone too.
    timelapse.fps = 60;
    timelapse.recomputeBitrate();
    timelapse.chooseEdge(3840);
    expect([timelapse.maxEdge, timelapse.bitrateMbps]).toEqual([3840, 33]);
  });

  it("recomputes the bitrate for a new edge or frame rate", async () => {
    await opened();
    timelapse.chooseEdge(3840);
    expect(timelapse.bitrateMbps).toBe(57);
    timelapse.fps = 60;
    timelapse.recomputeBitrate();
    expect(timelapse.bitrateMbps).toBe(120);
    timelapse.chooseEdge(1280);
    expect(timelapse.bitrateMbps).toBe(16);
  });

  it.each<{ name: string; dims: number[][]; edge: number; choices: { edge: number; caption: string }[] }>([
    {
      name: "a large series: every edge a size of its own",
      dims: DIMS_6000,
      edge: 1920,
      choices: [
        { edge: 3840, caption: "3840×2560" },
        { edge: 1920, caption: "1920×1280" },
        { edge: 1280, caption: "1280×852" },
      ],
    },
    {
      name: "a series under two edges: they fold into its own size, carrying the chosen edge",
      dims: [[1600, 1066], [1600, 1066], [1280, 854]],
      edge: 1920,
      choices: [
        { edge: 1920, caption: "1600×1066" },
        { edge: 1280, caption: "1280×854" },
      ],
    },
    {
      name: "the folded row keeps the first edge when neither is chosen",
      dims: [[1600, 1066], [1600, 1066], [1280, 854]],
      edge: 1280,
      choices: [
        { edge: 3840, caption: "1600×1066" },
        { edge: 1280, caption: "1280×854" },
      ],
    },
    {
      name: "a small series: one size for all three",
      dims: [[1000, 666], [1000, 666], [1000, 666]],
      edge: 3840,
      choices: [{ edge: 3840, caption: "1000×666" }],
    },
  ])("names each size once: $name", async ({ dims, edge, choices }) => {
    fake.on("video_dims", () => dims);
    await opened();
    timelapse.chooseEdge(edge);
    expect(timelapse.sizeChoices).toEqual(choices);
  });

  it("shows the duration and the size estimate of the set", () => {
    frames.lights = series(300);
    expect(timelapse.metaLine).toBe("Duration: 12.5 s · size ≈ 18 MB");
    timelapse.fps = 60;
    timelapse.bitrateMbps = 2;
    expect(timelapse.metaLine).toBe("Duration: 5.0 s · size ≈ 1 MB");
  });
});

describe("what an export is given", () => {
  const raw = { kind: "Raw" as const };
  it.each<{
    name: string;
    lights: FrameInfo[];
    darks?: FrameInfo[];
    set?: Partial<typeof options>;
    dialog?: Partial<typeof timelapse>;
    expect: Record<string, unknown>;
  }>([
    {
      name: "a plain export of camera JPEGs: no melt, a neutral look whatever the sliders say",
      lights: series(3),
      dialog: { melt: true, fps: 30, maxEdge: 1280, bitrateMbps: 7 },
      expect: {
        cumulative: false,
        melt: false,
        reverse: false,
        fps: 30,
        maxEdge: 1280,
        bitrateKbps: 7000,
        exposureEv: 0,
        contrast: 0,
        warmth: 0,
        tint: 0,
        darks: [],
        selfHot: false,
        mode: { mode: "lighten" },
      },
    },
    {
      name: "a melting cumulative comet of a raw series with its look and darks",
      lights: series(4, raw),
      darks: [okRow("/d/1.dng"), errorRow("/d/2.dng")],
      set: { mode: "comet", reverse: true, useSelfHot: true },
      dialog: { cumulative: true, melt: true, videoReverse: true },
      expect: {
        cumulative: true,
        melt: true,
        reverse: true,
        mode: { mode: "comet", tail_frames: 4, reverse: true },
        darks: ["/d/1.dng"],
        selfHot: false,
        exposureEv: 1.5,
        contrast: 0.25,
        warmth: -0.4,
        tint: 0.1,
      },
    },
    {
      name: "a raw series without darks takes its hot pixels from itself",
      lights: series(2, raw),
      darks: [okRow("/d/1.dng")],
      set: { useDarks: false, useSelfHot: true, mode: "average" },
      dialog: { cumulative: true },
      expect: { darks: [], selfHot: true, mode: { mode: "average" }, melt: false },
    },
  ])("$name", async ({ lights, darks = [], set = {}, dialog = {}, expect: want }) => {
    frames.lights = lights;
    frames.darks = darks;
    Object.assign(options, set);
    Object.assign(look, { ev: 1.5, contrast: 25, warmth: -40, tint: 10 });
    Object.assign(timelapse, dialog);
    await timelapse.startTimelapse();
    const args = callsOf("export_timelapse")[0].args;
    expect(args).toMatchObject({ ...want, paths: lights.map((r) => r.path), outPath: "/v/night.mp4" });
    expect(Object.keys(args).sort()).toEqual(
      [
        "paths",
        "darks",
        "selfHot",
        "mode",
        "cumulative",
        "melt",
        "reverse",
        "outPath",
        "fps",
        "maxEdge",
        "bitrateKbps",
        "exposureEv",
        "contrast",
        "warmth",
        "tint",
        "onEvent",
      ].sort(),
    );
  });

  it.each([
    ["mp4", { name: "MP4 (H.264)", extensions: ["mp4"] }],
    ["avi", { name: "AVI (Motion JPEG)", extensions: ["avi"] }],
  ])("names a %s file in the save dialog", async (container, filter) => {
    video.container = container;
    frames.lights = series(2);
    await timelapse.startTimelapse();
    const { options: dialog } = callsOf("plugin:dialog|save")[0].args as { options: { defaultPath: string; filters: unknown } };
    expect(dialog.defaultPath).toMatch(new RegExp(`^lumivane_timelapse_\\d{8}_\\d{4}\\.${container}$`));
    expect(dialog.filters).toEqual([filter]);
  });

  it("starts nothing without frames, without a chosen path, or while one runs", async () => {
    await timelapse.startTimelapse();
    expect(callsOf("plugin:dialog|save")).toHaveLength(0);
    frames.lights = series(2);
    fake.on("plugin:dialog|save", () => null);
    await timelapse.startTimelapse();
    expect([callsOf("export_timelapse").length, timelapse.videoExporting]).toEqual([0, false]);
    fake.on("plugin:dialog|save", () => "/v/a.mp4");
    await timelapse.startTimelapse();
    await timelapse.startTimelapse();
    expect(callsOf("export_timelapse")).toHaveLength(1);
    expect(callsOf("plugin:dialog|save")).toHaveLength(2);
  });

  it("drops a start whose save dialog closed after another export began", async () => {
    frames.lights = series(2);
    const first = deferred<string | null>();
    fake.on("plugin:dialog|save", () => first.promise);
    const slow = timelapse.startTimelapse();
    fake.on("plugin:dialog|save", () => "/v/b.mp4");
    await timelapse.startTimelapse();
    first.resolve("/v/a.mp4");
    await slow;
    expect(callsOf("export_timelapse").map((c) => c.args.outPath)).toEqual(["/v/b.mp4"]);
  });
});

describe("following an export", () => {
  it("starts from zero counts and shows preparation, then frames with the time left", async () => {
    timelapse.videoCounts = { done: 9, total: 9, phase: "melt" };
    const ch = await exporting(10);
    expect([timelapse.videoExporting, timelapse.videoCounts, timelapse.progressLine]).toEqual([
      true,
      { done: 0, total: 10, phase: "frames" },
      "",
    ]);
    send(ch, { type: "videoStatus", phase: "master_dark", count: 4 });
    expect(timelapse.progressLine).toBe("Building master dark from 4 frames…");
    send(ch, { type: "videoStatus", phase: "later_phase" as "hot_map", count: 4 });
    expect(timelapse.progressLine).toBe("");
    for (let done = 1; done <= 7; done++) {
      now = done * 1000;
      send(ch, { type: "videoProgress", done, total: 10, phase: "frames" });
    }
    expect(timelapse.videoPrep).toBeNull();
    expect(timelapse.progressLine).toBe("Frame: 7/10 (70%) · left: ~5 s");
    expect(timelapse.percent).toBe(70);
  });

  it("starts the estimate afresh when the melting part begins", async () => {
    const ch = await exporting(10);
    for (let done = 1; done <= 10; done++) {
      now = done * 1000;
      send(ch, { type: "videoProgress", done, total: 10, phase: "frames" });
    }
    now = 60_000;
    send(ch, { type: "videoProgress", done: 1, total: 10, phase: "melt" });
    expect([timelapse.videoEta, timelapse.progressLine]).toEqual([null, "Backwards: 1/10 (10%) · left: —"]);
  });

  it.each<{ name: string; end: VideoEvent; open: boolean; info: string | null; error: string | null }>([
    {
      name: "a finished video closes the dialog and names the file it became",
      end: { type: "videoDone", path: "/v/night.avi", frames: 5 },
      open: false,
      info: "Video ready: 5 frames · /v/night.avi",
      error: null,
    },
    { name: "a cancelled one leaves the dialog open and quiet", end: { type: "videoCancelled" }, open: true, info: null, error: null },
    {
      name: "a failed one reports the back end's text",
      end: { type: "videoFailed", message: "no frames could be decoded" },
      open: true,
      info: null,
      error: "timelapse: no frames could be decoded",
    },
  ])("$name", async ({ end, open, info, error }) => {
    const ch = await exporting();
    now = 5000;
    send(ch, { type: "videoProgress", done: 1, total: 5, phase: "frames" }, end);
    expect([timelapse.videoExporting, timelapse.videoEta, timelapse.timelapseOpen]).toEqual([false, null, open]);
    expect([page.infoToast, page.errorToast]).toEqual([info, error]);
  });

  it("a refused call ends the export at once and keeps the dialog", async () => {
    fake.on("export_timelapse", () => {
      throw "missing argument: outPath";
    });
    await exporting();
    expect([timelapse.videoExporting, timelapse.timelapseOpen, page.errorToast]).toEqual([
      false,
      true,
      "timelapse: missing argument: outPath",
    ]);
  });

  it("cannot be closed while it runs", async () => {
    await exporting();
    expect([timelapse.closeTimelapseDialog(), timelapse.timelapseOpen]).toEqual([false, true]);
    timelapse.stopTimelapse();
    expect([timelapse.closeTimelapseDialog(), timelapse.timelapseOpen]).toEqual([true, false]);
  });
});

describe("stopping", () => {
  it("is idle at once; the stopped export's own end still closes with what it wrote", async () => {
    const ch = await exporting(300);
    send(ch, { type: "videoProgress", done: 40, total: 300, phase: "frames" });
    timelapse.stopTimelapse();
    expect(fake.commands().at(-1)).toBe("cancel_timelapse");
    expect([timelapse.videoExporting, timelapse.timelapseOpen]).toEqual([false, true]);
    send(ch, { type: "videoDone", path: "/v/night.mp4", frames: 42 });
    expect([timelapse.timelapseOpen, page.infoToast]).toEqual([false, "Video ready: 42 frames · /v/night.mp4"]);
  });

  it("ignores a refused cancel", async () => {
    fake.on("cancel_timelapse", () => {
      throw "gone";
    });
    await exporting();
    timelapse.stopTimelapse();
    await settle();
    expect([timelapse.videoExporting, page.errorToast]).toEqual([false, null]);
  });

  describe("then starting again", () => {
    async function stoppedAndRestarted(): Promise<[unknown, unknown]> {
      const old = await exporting(10);
      timelapse.stopTimelapse();
      await timelapse.startTimelapse();
      const [, fresh] = channels();
      send(fresh, { type: "videoProgress", done: 3, total: 10, phase: "frames" });
      return [old, fresh];
    }

    it("the old export's progress and preparation do not reach the new one's", async () => {
      const [old] = await stoppedAndRestarted();
      send(
        old,
        { type: "videoProgress", done: 9, total: 10, phase: "melt" },
        { type: "videoStatus", phase: "hot_map", count: 10 },
      );
      expect([timelapse.videoCounts, timelapse.videoPrep]).toEqual([{ done: 3, total: 10, phase: "frames" }, null]);
    });

    it("the old export's end only shows its toast; the new one runs on with the dialog open", async () => {
      const [old, fresh] = await stoppedAndRestarted();
      send(old, { type: "videoDone", path: "/v/night.mp4", frames: 6 });
      expect([timelapse.videoExporting, timelapse.timelapseOpen, page.infoToast]).toEqual([
        true,
        true,
        "Video ready: 6 frames · /v/night.mp4",
      ]);
      send(old, { type: "videoCancelled" }, { type: "videoFailed", message: "frame size changed mid-run" });
      expect([timelapse.videoExporting, page.errorToast]).toEqual([true, "timelapse: frame size changed mid-run"]);

      send(fresh, { type: "videoDone", path: "/v/b.mp4", frames: 10 });
      expect([timelapse.videoExporting, timelapse.timelapseOpen, page.infoToast]).toEqual([
        false,
        false,
        "Video ready: 10 frames · /v/b.mp4",
      ]);
    });

    it("the old call's late refusal shows its text and leaves the new export running", async () => {
      const refusal = deferred<null>();
      fake.on("export_timelapse", () => refusal.promise);
      frames.lights = series(3);
      const first = timelapse.startTimelapse();
      await settle();
      expect(timelapse.videoExporting).toBe(true);
      timelapse.stopTimelapse();
      fake.on("export_timelapse", () => null);
      await timelapse.startTimelapse();
      refusal.reject("busy");
      await first;
      expect([timelapse.videoExporting, page.errorToast]).toEqual([true, "timelapse: busy"]);
    });
  });
});
