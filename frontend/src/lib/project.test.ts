import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flushSync } from "svelte";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import type { FakeTransport, JsonObject } from "./bridge";
import type { FrameInfo } from "./backend";
import { INSPIRED_CAPTION, INSPIRED_URL, WEBSITE_URL } from "./about-links";
import { brushes } from "./brushes.svelte";
import { frames } from "./frames.svelte";
import { grid } from "./grid.svelte";
import { look } from "./look.svelte";
import { options } from "./options.svelte";
import { page } from "./page.svelte";
import {
  AUTOSAVE_MS,
  compactDocumentText,
  installAutosave,
  project,
  readProjectValues,
  readRecents,
  readStrokes,
  sessionLabel,
} from "./project.svelte";
import { quality } from "./quality.svelte";
import { result } from "./result.svelte";
import { run } from "./run.svelte";
import { deferred, effectRoot, finishedResult, freshPage, okRow, settle } from "../testing.svelte";

let fake: FakeTransport;

/** Answers a scan with an ok row for every path, in reverse, as the back end may. */
function scanAnswer(args: JsonObject): FrameInfo[] {
  return (args.paths as string[]).map((p) => okRow(p)).reverse();
}

beforeEach(() => {
  localStorage.clear();
  fake = freshPage({
    scan_paths: scanAnswer,
    cancel_stack: () => null,
    cancel_analysis: () => null,
    save_session: () => null,
    clear_session: () => null,
    write_project: () => null,
  });
});

afterEach(() => {
  vi.useRealTimers();
});

const KEYS = [
  "version",
  "lights",
  "darks",
  "excluded",
  "useDarks",
  "useSelfHot",
  "removeSparks",
  "cutStreaks",
  "mode",
  "reverse",
  "exportFormat",
  "quality",
  "exportDepth",
  "qaSensitivity",
  "gridStep",
  "lookEv",
  "lookContrast",
  "lookWarmth",
  "lookTint",
  "strokes",
  "savedAt",
];

/** A page with work in it: two lights (one excluded), a dark, options, the look and a stroke. */
function someWork(): void {
  frames.lights = [okRow("/n/a.jpg"), okRow("/n/b.jpg")];
  frames.darks = [okRow("/n/d.jpg")];
  quality.toggleExcluded("/n/b.jpg");
  quality.toggleExcluded("/n/a.jpg");
  options.applyOptions({ mode: "comet", reverse: true, useDarks: false, useSelfHot: true, removeSparks: true });
  quality.applyProjectSwitches(150, true);
  look.applyExport("tiff", 80, 8);
  look.applyLook(1.5, 40, -20, 10);
  grid.setGridStep(7);
  brushes.strokes = [{ points: [[10.5, 20], [30, 40.5]], radius: 25, calm: true }];
}

function withoutTime(doc: object): object {
  return { ...doc, savedAt: "" };
}

describe("the document", () => {
  it("holds its 21 keys in order with the page's state", () => {
    someWork();
    const doc = project.buildProjectDocument();
    expect(Object.keys(doc)).toEqual(KEYS);
    expect(withoutTime(doc)).toEqual({
      version: 1,
      lights: ["/n/a.jpg", "/n/b.jpg"],
      darks: ["/n/d.jpg"],
      excluded: ["/n/b.jpg", "/n/a.jpg"],
      useDarks: false,
      useSelfHot: true,
      removeSparks: true,
      cutStreaks: true,
      mode: "comet",
      reverse: true,
      exportFormat: "tiff",
      quality: 80,
      exportDepth: 8,
      qaSensitivity: 150,
      gridStep: 7,
      lookEv: 1.5,
      lookContrast: 40,
      lookWarmth: -20,
      lookTint: 10,
      strokes: [{ points: [[10.5, 20], [30, 40.5]], radius: 25, calm: true }],
      savedAt: "",
    });
    expect(doc.savedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  });

  const DEFAULTS = readProjectValues({});

  it("takes the defaults for absent and null keys", () => {
    expect(DEFAULTS).toEqual({
      lights: [],
      darks: [],
      excluded: [],
      useDarks: true,
      useSelfHot: false,
      removeSparks: false,
      cutStreaks: false,
      mode: "lighten",
      reverse: false,
      exportFormat: "jpeg",
      quality: 93,
      exportDepth: 16,
      qaSensitivity: 100,
      gridStep: 5,
      lookEv: 0,
      lookContrast: 0,
      lookWarmth: 0,
      lookTint: 0,
      strokes: [],
      savedAt: null,
    });
    const nulls = Object.fromEntries(KEYS.map((k) => [k, null]));
    expect(readProjectValues(nulls)).toEqual(DEFAULTS);
  });

  // Documents come from files anyone can edit: each value is checked against its control.
  it.each<[string, unknown, unknown]>([
    ["gridStep", 12, 9],
    ["gridStep", 0, 2],
    ["gridStep", 6.6, 7],
    ["gridStep", "7", 5],
    ["quality", 1e308, 100],
    ["quality", -5, 1],
    ["quality", "NaN", 93],
    ["quality", 55.5, 56],
    ["exportDepth", 12, 16],
    ["exportDepth", 8, 8],
    ["exportDepth", "8", 16],
    ["qaSensitivity", 10, 50],
    ["qaSensitivity", 900, 200],
    ["qaSensitivity", "Infinity", 100],
    ["lookEv", -1e9, -2],
    ["lookEv", 7, 3],
    ["lookContrast", -3, 0],
    ["lookWarmth", 500, 100],
    ["lookTint", -500, -100],
    ["lookTint", true, 0],
    ["mode", "median", "lighten"],
    ["mode", "average", "average"],
    ["exportFormat", "gif", "jpeg"],
    ["exportFormat", "PNG", "jpeg"],
    ["useDarks", "false", true],
    ["useDarks", 0, true],
    ["cutStreaks", 1, false],
    ["reverse", "yes", false],
    ["lights", "/n/a.jpg", []],
    ["lights", ["/n/a.jpg", 7, null, { p: 1 }, "/n/b.jpg"], ["/n/a.jpg", "/n/b.jpg"]],
    ["darks", { 0: "/d.jpg" }, []],
    ["excluded", [1, "/n/a.jpg"], ["/n/a.jpg"]],
    ["savedAt", 17, null],
    ["strokes", { points: [] }, []],
  ])("%s: %j reads as %j", (key, value, expected) => {
    expect(readProjectValues({ [key]: value })).toEqual({ ...DEFAULTS, [key]: expected });
  });

  it.each<[string, unknown, unknown]>([
    ["a whole stroke", [{ points: [[1, 2]], radius: 20, calm: false }], [{ points: [[1, 2]], radius: 20, calm: false }]],
    [
      "bad points dropped",
      [{ points: [[1, 2], [NaN, 3], ["4", 5], [6], [7, 8, 9], null, [Infinity, 1], [10, 11]], radius: 20, calm: true }],
      [{ points: [[1, 2], [10, 11]], radius: 20, calm: true }],
    ],
    ["no point left", [{ points: [[null, 1]], radius: 20, calm: false }], []],
    ["points no list", [{ points: "1,2", radius: 20 }], []],
    ["radius missing", [{ points: [[1, 2]] }], []],
    ["radius not a number", [{ points: [[1, 2]], radius: "20" }], []],
    ["radius not finite", [{ points: [[1, 2]], radius: Infinity }], []],
    ["radius above the brush's", [{ points: [[1, 2]], radius: 1e6 }], [{ points: [[1, 2]], radius: 120, calm: false }]],
    ["radius below the brush's", [{ points: [[1, 2]], radius: -3 }], [{ points: [[1, 2]], radius: 6, calm: false }]],
    ["calm not true", [{ points: [[1, 2]], radius: 9, calm: "true" }], [{ points: [[1, 2]], radius: 9, calm: false }]],
    ["items no record", [7, null, "x", [[1, 2]]], []],
  ])("strokes: %s", (_what, value, expected) => {
    expect(readStrokes(value)).toEqual(expected);
  });

  it.each<[string | null, string[]]>([
    [null, []],
    ["not json", []],
    ['{"a": 1}', []],
    ['["/a.lmv", 3, "/b.lmv", "/a.lmv"]', ["/a.lmv", "/b.lmv"]],
    [JSON.stringify(["1", "2", "3", "4", "5", "6"]), ["1", "2", "3", "4", "5"]],
  ])("the stored recents %j read as %j", (stored, expected) => {
    expect(readRecents(stored)).toEqual(expected);
  });

  it.each<[string | null, number, string]>([
    [null, 3, "frames: 3"],
    ["not a date", 0, "frames: 0"],
  ])("the Restore tooltip for savedAt %j", (savedAt, frameCount, label) => {
    expect(sessionLabel({ json: "{}", frames: frameCount, savedAt }, "en")).toBe(label);
  });

  it("puts the moment before the count in the Restore tooltip", () => {
    const at = "2026-03-04T05:06:07.000Z";
    const when = new Date(at).toLocaleString("en", { dateStyle: "short", timeStyle: "short" });
    expect(sessionLabel({ json: "{}", frames: 2, savedAt: at }, "en")).toBe(`${when} · frames: 2`);
  });

  it("keeps the About addresses equal to the back end's", () => {
    const header = readFileSync(resolve(import.meta.dirname, "../../../desktop/app/about_links.hpp"), "utf8");
    const value = (name: string) => new RegExp(`${name} = "([^"]*)";`).exec(header)?.[1];
    expect([value("kWebsiteUrl"), value("kInspiredUrl"), value("kInspiredCaption")]).toEqual([
      WEBSITE_URL,
      INSPIRED_URL,
      INSPIRED_CAPTION,
    ]);
  });
});

describe("saving and opening", () => {
  it("saves through the dialog, then opening the file brings the same state back", async () => {
    someWork();
    const saved = project.buildProjectDocument();
    let written = "";
    fake.on("plugin:dialog|save", () => "/home/u/night.lmv");
    fake.on("write_project", (args) => {
      written = args.json as string;
      return null;
    });
    await project.saveProject();
    const save = fake.calls.find((c) => c.cmd === "plugin:dialog|save")!;
    expect((save.args.options as JsonObject).filters).toEqual([{ name: "Lumivane", extensions: ["lmv"] }]);
    expect((save.args.options as JsonObject).defaultPath).toMatch(/^\d{8}_\d{4}\.lmv$/);
    expect(written).toBe(JSON.stringify(JSON.parse(written), null, 2));
    expect(project.recents).toEqual(["/home/u/night.lmv"]);

    freshPage({ scan_paths: scanAnswer, read_project: () => written });
    page.step = "stack";
    await project.openProject("/home/u/night.lmv");
    expect(page.errorToast).toBeNull();
    expect(withoutTime(project.buildProjectDocument())).toEqual(withoutTime(saved));
    expect(page.step).toBe("frames");
    expect(project.recents).toEqual(["/home/u/night.lmv"]);
    expect(project.projectLoading).toBe(false);
    expect(JSON.parse(localStorage.getItem("recents")!)).toEqual(["/home/u/night.lmv"]);
  });

  it("moves a reopened project to the top and keeps five", async () => {
    for (const p of ["/1", "/2", "/3", "/4", "/5", "/6", "/3"]) project.rememberRecent(p);
    expect(project.recents).toEqual(["/3", "/6", "/5", "/4", "/2"]);
    project.forgetRecent("/5");
    expect(JSON.parse(localStorage.getItem("recents")!)).toEqual(["/3", "/6", "/4", "/2"]);
  });

  it.each<[string, string, string]>([
    ["not JSON", "{version: 1", "project: "],
    ["an array", "[1, 2]", "project: the document is not a JSON object"],
    ["a number", "7", "project: the document is not a JSON object"],
    ["null", "null", "project: the document is not a JSON object"],
  ])("refuses a document that is %s and changes nothing", async (_what, text, prefix) => {
    someWork();
    const before = withoutTime(project.buildProjectDocument());
    fake.on("read_project", () => text);
    page.step = "stack";
    await project.openProject("/bad.lmv");
    expect(page.errorToast?.startsWith(prefix)).toBe(true);
    expect(withoutTime(project.buildProjectDocument())).toEqual(before);
    expect(project.recents).toEqual([]);
    expect(page.step).toBe("stack");
  });

  it("shows the read failure and keeps the recent entry", async () => {
    project.rememberRecent("/gone.lmv");
    fake.on("read_project", () => {
      throw "No such file or directory (os error 2)";
    });
    await project.openProject("/gone.lmv");
    expect(page.errorToast).toBe("project: No such file or directory (os error 2)");
    expect(project.recents).toEqual(["/gone.lmv"]);
  });

  it("does nothing when a dialog is cancelled", async () => {
    fake.on("plugin:dialog|save", () => null).on("plugin:dialog|open", () => null);
    await project.saveProject();
    await project.openProject();
    expect(fake.commands()).toEqual(["plugin:dialog|save", "plugin:dialog|open"]);
    const open = fake.calls[1].args.options as JsonObject;
    expect(open.filters).toEqual([{ name: "Lumivane", extensions: ["lmv", "lumivane"] }]);
  });
});

describe("loading during other work", () => {
  it("stops a running stack first, so no run goes on unseen", async () => {
    finishedResult();
    run.running = true;
    run.outcome = null;
    await project.loadProjectDocument({ lights: ["/n/x.jpg"] });
    expect(fake.calls.filter((c) => c.cmd === "cancel_stack").map((c) => c.args)).toEqual([{ job: 7 }]);
    expect(run.running).toBe(false);
    expect(result.jobId).toBeNull();
    expect(run.resultReady).toBe(false);
  });

  it("cancels a stack whose start answers after the load", async () => {
    frames.lights = [okRow("/n/a.jpg")];
    const answer = deferred<number>();
    fake.on("start_stack", () => answer.promise);
    const starting = run.startRun();
    await project.loadProjectDocument({});
    answer.resolve(9);
    await starting;
    expect(fake.calls.filter((c) => c.cmd === "cancel_stack").map((c) => c.args)).toEqual([{ job: 9 }]);
    expect(result.jobId).toBeNull();
    expect(run.running).toBe(false);
  });

  it("stops a running analysis and forgets its grades", async () => {
    quality.analysisRunning = true;
    quality.viewFilter = "flagged";
    await project.loadProjectDocument({ lights: ["/n/x.jpg"] });
    expect(fake.commands()).toContain("cancel_analysis");
    expect(quality.analysisRunning).toBe(false);
    expect(quality.viewFilter).toBe("all");
  });

  it("no outcome without a job is a result", () => {
    finishedResult();
    expect(run.resultReady).toBe(true);
    result.clear();
    expect(run.resultReady).toBe(false);
  });

  it("lets only the latest of two overlapping loads apply its lists", async () => {
    const first = deferred<FrameInfo[]>();
    fake.on("scan_paths", (args) => ((args.paths as string[])[0] === "/old/a.jpg" ? first.promise : scanAnswer(args)));
    const older = project.loadProjectDocument({ lights: ["/old/a.jpg"], mode: "comet" });
    expect(project.projectLoading).toBe(true);
    const newer = project.loadProjectDocument({ lights: ["/new/a.jpg"], darks: ["/new/d.jpg"], mode: "average" });
    expect(await newer).toBe(true);
    expect(project.projectLoading).toBe(false);
    first.resolve([okRow("/old/a.jpg")]);
    expect(await older).toBe(false);
    expect(frames.lights.map((r) => r.path)).toEqual(["/new/a.jpg"]);
    expect(frames.darks.map((r) => r.path)).toEqual(["/new/d.jpg"]);
    expect(options.mode).toBe("average");
    expect(project.projectLoading).toBe(false);
  });

  it("keeps loading until the latest load ends, even when an older one ends first", async () => {
    const second = deferred<FrameInfo[]>();
    fake.on("scan_paths", (args) => ((args.paths as string[])[0] === "/b.jpg" ? second.promise : scanAnswer(args)));
    const newer = (async () => {
      await project.loadProjectDocument({ lights: ["/a.jpg"] });
      return project.loadProjectDocument({ lights: ["/b.jpg"] });
    })();
    await settle();
    expect(project.projectLoading).toBe(true);
    second.resolve([okRow("/b.jpg")]);
    await newer;
    expect(project.projectLoading).toBe(false);
  });
});

describe("the autosave and the session", () => {
  it("saves 800 ms after the last change, never during a load or with both lists empty", async () => {
    vi.useFakeTimers();
    const stop = effectRoot(() => installAutosave());
    const saves = () => fake.calls.filter((c) => c.cmd === "save_session");
    frames.lights = [okRow("/n/a.jpg")];
    flushSync();
    vi.advanceTimersByTime(AUTOSAVE_MS - 1);
    look.applyLook(1, 0, 0, 0);
    flushSync();
    vi.advanceTimersByTime(AUTOSAVE_MS - 1);
    expect(saves()).toHaveLength(0);
    vi.advanceTimersByTime(1);
    expect(saves()).toHaveLength(1);
    const json = saves()[0].args.json as string;
    expect(json).not.toMatch(/\s/);
    expect(JSON.parse(json).lookEv).toBe(1);

    frames.lights = [];
    flushSync();
    vi.advanceTimersByTime(10 * AUTOSAVE_MS);
    expect(saves()).toHaveLength(1);

    frames.lights = [okRow("/n/a.jpg")];
    flushSync();
    project.projectLoading = true;
    flushSync();
    vi.advanceTimersByTime(10 * AUTOSAVE_MS);
    expect(saves()).toHaveLength(1);
    project.projectLoading = false;
    flushSync();
    vi.advanceTimersByTime(AUTOSAVE_MS);
    expect(saves()).toHaveLength(2);
    stop();
  });

  it("shows one notice while saves fail, and the next good save takes it away", async () => {
    vi.useFakeTimers();
    page.errorToast = null;
    let failing = true;
    fake.on("save_session", () => {
      if (failing) throw "Not a directory (os error 20)";
      return null;
    });
    const stop = effectRoot(() => installAutosave());
    const change = async (step: number) => {
      grid.gridStep = step;
      frames.lights = [okRow("/n/a.jpg")];
      flushSync();
      vi.advanceTimersByTime(AUTOSAVE_MS);
      await vi.runAllTimersAsync();
    };
    await change(4);
    const notice = "Autosave failed: Not a directory (os error 20)";
    expect(page.errorToast).toBe(notice);
    page.errorToast = null; // closed by the user: the same failure does not come back
    await change(5);
    expect(page.errorToast).toBeNull();
    failing = false;
    await change(6);
    failing = true;
    await change(7);
    expect(page.errorToast).toBe(notice);
    failing = false;
    await change(8);
    expect(page.errorToast).toBeNull();
    // Another error shown meanwhile stays.
    failing = true;
    await change(4);
    page.errorToast = "project: refused";
    failing = false;
    await change(5);
    expect(page.errorToast).toBe("project: refused");
    stop();
  });

  it.each<[string, string | null, { frames: number; savedAt: string | null } | null, number]>([
    ["no autosave", null, null, 5],
    ["an empty text", "", null, 5],
    ["not JSON", "{", null, 5],
    ["lists both empty", '{"lights":[],"darks":[],"gridStep":3}', null, 3],
    ["only darks", '{"darks":["/d.jpg"],"gridStep":8}', { frames: 0, savedAt: null }, 8],
    [
      "lights",
      '{"lights":["/a.jpg","/b.jpg"],"savedAt":"2026-01-01T00:00:00.000Z"}',
      { frames: 2, savedAt: "2026-01-01T00:00:00.000Z" },
      5,
    ],
  ])("start-up with %s", async (_what, text, offer, step) => {
    project.projectLoading = true;
    fake.on("load_session", () => text);
    await project.checkSession(localStorage);
    expect(project.sessionOffer === null ? null : { frames: project.sessionOffer.frames, savedAt: project.sessionOffer.savedAt }).toEqual(offer);
    expect(grid.gridStep).toBe(step);
    expect(project.projectLoading).toBe(false);
    expect(frames.lights).toEqual([]);
  });

  it("restores the offered session, and Forget deletes it", async () => {
    fake.on("load_session", () => '{"lights":["/a.jpg"],"excluded":["/a.jpg"]}');
    await project.checkSession(localStorage);
    await project.restoreSession();
    expect(project.sessionOffer).toBeNull();
    expect(frames.lights.map((r) => r.path)).toEqual(["/a.jpg"]);
    expect([...quality.excluded]).toEqual(["/a.jpg"]);
    expect(project.recents).toEqual([]);

    await project.checkSession(localStorage);
    fake.on("clear_session", () => {
      throw "Permission denied (os error 13)";
    });
    await project.forgetSession();
    expect(page.errorToast).toBe("session: Permission denied (os error 13)");
    expect(project.sessionOffer).not.toBeNull();
    fake.on("clear_session", () => null);
    await project.forgetSession();
    expect(project.sessionOffer).toBeNull();
  });
});

describe("projects of many strokes", () => {
  /** A document of `count` strokes of 50 points each, every third one a dark stroke. */
  function manyStrokes(count: number): string {
    const strokes = [];
    for (let i = 0; i < count; i++) {
      const points: [number, number][] = [];
      for (let j = 0; j < 50; j++) points.push([(i * 7 + j * 13) % 6000, (i * 3 + j * 11) % 4000]);
      strokes.push({ points, radius: 6 + (i % 100), calm: i % 3 === 0 });
    }
    return JSON.stringify({ version: 1, lights: ["/n/a.jpg", "/n/b.jpg"], darks: [], strokes });
  }

  /** How often a list of `count` strokes went through JSON.stringify. */
  function strokeWrites(spy: { mock: { calls: unknown[][] } }, count: number): number {
    return spy.mock.calls.filter(([v]) => Array.isArray(v) && v.length === count && "radius" in (v[0] ?? {})).length;
  }

  it.each([10_000, 80_000])("opens %i strokes, sends each kind once and autosaves them without writing them again", async (count) => {
    const text = manyStrokes(count);
    fake.on("read_project", () => text).on("set_manual_strokes", () => null).on("set_calm_strokes", () => null);
    vi.useFakeTimers();
    const stop = effectRoot(() => installAutosave());
    const opening = project.openProject("/n/many.lmv");
    await vi.runAllTimersAsync();
    await opening;
    expect(page.errorToast).toBeNull();
    expect(brushes.strokes).toHaveLength(count);
    expect(brushes.changedSinceStack).toBe(false);
    const sent = fake.calls.filter((c) => c.cmd.endsWith("_strokes")).map((c) => (c.args.strokes as unknown[]).length);
    expect(sent).toEqual([count - Math.ceil(count / 3), Math.ceil(count / 3)]);

    const spy = vi.spyOn(JSON, "stringify");
    const saves = () => fake.calls.filter((c) => c.cmd === "save_session");
    for (const step of [4, 6, 8]) {
      grid.gridStep = step;
      flushSync();
      vi.advanceTimersByTime(AUTOSAVE_MS);
    }
    expect(saves().length).toBeGreaterThanOrEqual(3);
    const last = JSON.parse(saves().at(-1)!.args.json as string);
    expect([last.gridStep, last.strokes.length]).toEqual([8, count]);
    expect(last.strokes[count - 1]).toEqual(JSON.parse(text).strokes[count - 1]);
    expect(strokeWrites(spy, count)).toBeLessThanOrEqual(1);
    spy.mockRestore();
    stop();
  }, 240_000);

  it("writes the same text as JSON.stringify, strokes changed or not", () => {
    someWork();
    const doc = project.buildProjectDocument();
    expect(compactDocumentText(doc)).toBe(JSON.stringify(doc));
    expect(compactDocumentText(doc)).toBe(JSON.stringify(doc));
    brushes.strokes = [...brushes.strokes, { points: [[5, 6]], radius: 7, calm: true }];
    const next = project.buildProjectDocument();
    expect(compactDocumentText(next)).toBe(JSON.stringify(next));
  });
});
