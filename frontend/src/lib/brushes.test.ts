import { beforeEach, describe, expect, it } from "vitest";
import type { FakeTransport, JsonObject } from "./bridge";
import { brushes, type Move, type Press } from "./brushes.svelte";
import { frames } from "./frames.svelte";
import { page } from "./page.svelte";
import { project } from "./project.svelte";
import { run } from "./run.svelte";
import type { Point, Stroke } from "./strokes";
import { freshPage, okRow, settle } from "../testing.svelte";

let fake: FakeTransport;

beforeEach(() => {
  fake = freshPage({ set_manual_strokes: () => null, set_calm_strokes: () => null, start_stack: () => 7 });
});

const LEFT_HELD = 1;
const RIGHT_HELD = 2;

/** Layout and result coordinates alike (a result shown at its own size). */
const at = (x: number, y: number) => ({ layout: { x, y }, point: [x, y] as Point });
const press = (x: number, y: number, more: Partial<Press> = {}) =>
  brushes.press({ ...at(x, y), button: 0, alt: false, ready: true, ...more });
const move = (x: number, y: number, more: Partial<Move> = {}) =>
  brushes.move({ ...at(x, y), shift: false, buttons: LEFT_HELD, ...more });
const stroke = (points: Point[], radius = 20, calm = false): Stroke => ({ points, radius, calm });

describe("painting", () => {
  it("a click without movement commits a one-point stroke of the radius and kind of its start", () => {
    brushes.brushCalm = true;
    brushes.currentRadius = 33;
    expect(press(10, 20)).toBe(true);
    brushes.release();
    expect(brushes.strokes).toEqual([stroke([[10, 20]], 33, true)]);
    expect(brushes.strokeUndo).toEqual([[]]);
  });

  it("takes a point per 2 layout pixels of travel and never the release point", () => {
    press(0, 0);
    move(1, 1); // 1.4 px: too close
    move(2, 0); // 2 px from the last recorded
    move(3, 0);
    move(5, 0);
    brushes.currentRadius = 50; // a change during the stroke keeps its radius
    move(5.5, 0);
    brushes.release();
    expect(brushes.strokes).toEqual([stroke([[0, 0], [2, 0], [5, 0]], 20)]);
  });

  it("ignores the middle button, other buttons and presses without a finished result", () => {
    for (const p of [{ button: 1 }, { button: 3 }, { ready: false }]) {
      expect(press(5, 5, p)).toBe(false);
      brushes.release();
    }
    expect([brushes.strokes, brushes.strokeUndo]).toEqual([[], []]);
  });

  it("commits a stroke whose release never arrived at the next move without the button", () => {
    press(0, 0);
    move(10, 0);
    move(20, 0, { buttons: 0 });
    expect(brushes.strokes).toEqual([stroke([[0, 0], [10, 0]])]);
    expect(brushes.gestureActive).toBe(false);
  });

  it("keeps a stroke whose release never arrived when the next press comes", () => {
    press(0, 0);
    move(10, 0);
    press(500, 500);
    brushes.release();
    expect(brushes.strokes).toEqual([stroke([[0, 0], [10, 0]]), stroke([[500, 500]])]);
  });

  it("draws a straight segment with Alt; Shift snaps its end to 45° at every move", () => {
    press(100, 100, { alt: true });
    move(300, 120);
    expect(brushes.pendingStroke?.points).toEqual([[100, 100], [300, 120]]);
    move(300, 120, { shift: true });
    const len = Math.round(Math.hypot(200, 20) * 10) / 10;
    expect(brushes.straightSegment?.end).toEqual([100 + len, 100]);
    brushes.release();
    expect(brushes.strokes).toEqual([stroke([[100, 100], [100 + len, 100]])]);
    expect(brushes.straightSegment).toBeNull();
  });

  it("ends an Alt segment at the end of its last move when a move comes without its button", () => {
    press(0, 0, { alt: true });
    move(50, 0);
    move(90, 90, { buttons: 0 });
    expect(brushes.strokes).toEqual([stroke([[0, 0], [50, 0]])]);
  });
});

describe("erasing", () => {
  beforeEach(() => {
    brushes.strokes = [stroke([[0, 0], [1000, 0]], 10, true), stroke([[0, 500]], 10)];
  });

  it("with the right button: freehand along the pointer's path, both kinds alike", () => {
    brushes.currentRadius = 10;
    press(500, -100, { button: 2 });
    expect(brushes.erasing).toBe(true);
    brushes.move({ ...at(500, 100), shift: false, buttons: RIGHT_HELD });
    brushes.move({ ...at(0, 490), shift: false, buttons: RIGHT_HELD });
    brushes.release();
    expect(brushes.strokes).toEqual([stroke([[0, 0]], 10, true), stroke([[1000, 0]], 10, true)]);
    expect(brushes.strokeUndo).toHaveLength(1);
  });

  it("records an undo step and empties the redo list even when it touches nothing", () => {
    brushes.strokeRedo = [[]];
    const before = brushes.strokes;
    press(5000, 5000, { button: 2 });
    brushes.release();
    expect(brushes.strokes).toBe(before);
    expect([brushes.strokeUndo.length, brushes.strokeRedo.length]).toEqual([1, 0]);
  });

  it("as a straight segment with Alt: recorded and applied when it ends", () => {
    brushes.currentRadius = 10;
    press(500, -100, { button: 2, alt: true });
    brushes.move({ ...at(500, 100), shift: false, buttons: RIGHT_HELD });
    expect([brushes.strokes.length, brushes.strokeUndo.length]).toEqual([2, 0]);
    brushes.release();
    expect(brushes.strokes).toHaveLength(3);
    expect(brushes.strokeUndo).toHaveLength(1);
  });

  it("uses the radius of the moment", () => {
    brushes.currentRadius = 6;
    press(0, 520, { button: 2 }); // reach 16: the disc at (0, 500) is 20 away
    brushes.release();
    expect(brushes.strokes).toHaveLength(2);
    brushes.currentRadius = 10;
    press(0, 520, { button: 2 });
    brushes.release();
    expect(brushes.strokes).toHaveLength(1);
  });
});

describe("undo and redo", () => {
  const paint = (x: number) => {
    press(x, 0);
    brushes.release();
  };

  it("go back at most 30 steps after 31 strokes, and forward again", () => {
    for (let i = 0; i < 31; i++) paint(i * 100);
    for (let i = 0; i < 40; i++) brushes.undo();
    expect(brushes.strokes).toHaveLength(1);
    expect(brushes.strokeRedo).toHaveLength(30);
    brushes.redo();
    expect(brushes.strokes).toHaveLength(2);
    expect(brushes.strokeRedo).toHaveLength(29);
  });

  it("a new stroke clears the redo list; Clear is a step of its own", () => {
    paint(0);
    paint(100);
    brushes.undo();
    paint(200);
    expect(brushes.strokeRedo).toEqual([]);
    brushes.clear();
    expect(brushes.strokes).toEqual([]);
    brushes.undo();
    expect(brushes.strokes.map((s) => s.points[0][0])).toEqual([0, 200]);
  });

  it("do nothing while a stroke, an erase or an Alt segment is in progress", () => {
    paint(0);
    paint(100);
    brushes.undo();
    // Each far from every stroke, the one painted by the first included.
    const far = (x: number, more: Partial<Press> = {}) => () => press(x, 5000, more);
    for (const start of [far(5000), far(8000, { button: 2 }), far(11000, { alt: true })]) {
      const before = brushes.strokes;
      start();
      brushes.undo();
      brushes.redo();
      expect(brushes.strokes).toBe(before);
      brushes.release();
    }
  });
});

describe("the tool's switches", () => {
  it.each<[string, boolean, boolean, boolean, boolean, boolean]>([
    // active, calm before, kind clicked → active, calm after
    ["the lit toggle switches the tool off", true, false, false, false, false],
    ["the other toggle changes the kind and keeps the tool on", true, false, true, true, true],
    ["from off the tool comes on with the kind", false, false, true, true, true],
  ])("%s", (_what, active, calm, kind, activeAfter, calmAfter) => {
    brushes.brushActive = active;
    brushes.brushCalm = calm;
    brushes.maskPeek = true;
    brushes.toggle(kind);
    expect([brushes.brushActive, brushes.brushCalm, brushes.maskPeek]).toEqual([activeAfter, calmAfter, false]);
  });

  it("switching the tool on from off shows hidden strokes again; a kind change keeps them hidden", () => {
    brushes.toggle(false);
    brushes.toggleHidden();
    brushes.toggle(true);
    expect(brushes.visible).toBe(false);
    brushes.toggle(true);
    brushes.toggle(false);
    expect(brushes.visible).toBe(true);
  });
});

describe("sending the strokes", () => {
  const sent = () => fake.calls.filter((c) => c.cmd.endsWith("_strokes")).map((c) => [c.cmd, c.args.strokes]);

  it("splits them by kind, both lists every time, and skips an unchanged list", async () => {
    const calm = stroke([[1, 2]], 9, true);
    const trail = stroke([[3, 4]], 8);
    brushes.strokes = [calm, trail];
    await brushes.syncStrokes();
    await brushes.syncStrokes();
    expect(sent()).toEqual([
      ["set_manual_strokes", [trail]],
      ["set_calm_strokes", [calm]],
    ]);
  });

  it("keeps the last sent text after a failure, so the next call sends both again", async () => {
    brushes.strokes = [stroke([[1, 2]])];
    fake.on("set_calm_strokes", () => {
      throw "refused";
    });
    await expect(brushes.syncStrokes()).rejects.toBe("refused");
    fake.on("set_calm_strokes", () => null);
    await brushes.syncStrokes();
    expect(sent().map(([cmd]) => cmd)).toEqual([
      "set_manual_strokes",
      "set_calm_strokes",
      "set_manual_strokes",
      "set_calm_strokes",
    ]);
  });
});

describe("a run start", () => {
  beforeEach(() => {
    frames.lights = [okRow("/a.jpg", { width: 100, height: 100 })];
  });

  it("sends the strokes before start_stack and marks them stacked; a second start sends nothing", async () => {
    brushes.strokes = [stroke([[1, 1]], 6)];
    expect(brushes.changedSinceStack).toBe(true);
    await run.startRun();
    expect(fake.commands()).toEqual(["set_manual_strokes", "set_calm_strokes", "start_stack"]);
    expect(brushes.changedSinceStack).toBe(false);
    run.running = false;
    await run.startRun();
    expect(fake.commands().slice(3)).toEqual(["start_stack"]);
  });

  it("stops at a refused send with the strokes' toast and no start_stack", async () => {
    brushes.strokes = [stroke([[1, 1]], 6)];
    fake.on("set_manual_strokes", () => {
      throw "no room";
    });
    await run.startRun();
    expect(page.errorToast).toBe("manual strokes: no room");
    expect(fake.commands()).toEqual(["set_manual_strokes"]);
    expect([run.running, brushes.changedSinceStack, brushes.sentStrokes]).toEqual([false, true, []]);
  });

  it.each<[string, number, number, Stroke[], string | null]>([
    // 10-pixel cells, 96 × 20 of them: the band covers the first three rows.
    ["exactly 15 % warns", 960, 200, [stroke([[0, 10], [960, 10]], 20)], "15"],
    ["dark strokes count too", 100, 100, [stroke([[0, 10], [100, 10]], 10, true)], "20"],
    ["below 15 % stays quiet", 100, 100, [stroke([[50, 50]], 6)], null],
  ])("warns about the coverage: %s", async (_what, width, height, strokes, pct) => {
    frames.lights = [okRow("/a.jpg", { width, height })];
    brushes.strokes = strokes;
    await run.startRun();
    const expected =
      pct === null
        ? null
        : `Brush strokes cover ${pct}% of the frame: under a stroke every bright moving streak is taken out, meteors included. If that is not what you meant, clear them and paint again`;
    expect(page.infoToast).toBe(expected);
  });

  it("after the light list was cleared sends two empty lists, if strokes had been sent", async () => {
    brushes.strokes = [stroke([[1, 1]], 6)];
    await run.startRun();
    run.running = false;
    brushes.toggle(false);
    frames.clearBucket();
    expect([brushes.strokes, brushes.strokeUndo, brushes.strokeRedo, brushes.brushActive]).toEqual([[], [], [], true]);
    expect(fake.commands()).toHaveLength(3);
    frames.lights = [okRow("/b.jpg", { width: 100, height: 100 })];
    await run.startRun();
    expect(fake.calls.slice(3).map((c) => [c.cmd, c.args.strokes ?? null])).toEqual([
      ["set_manual_strokes", []],
      ["set_calm_strokes", []],
      ["start_stack", null],
    ]);
  });
});

describe("a project load", () => {
  it("takes the document's strokes, sends them at once, leaves Restack off and the tool off", async () => {
    fake.on("scan_paths", (args: JsonObject) => (args.paths as string[]).map((p) => okRow(p)));
    brushes.brushActive = true;
    brushes.brushCalm = true;
    brushes.currentRadius = 40;
    brushes.masksHidden = true;
    brushes.strokeUndo = [[]];
    const strokes = [stroke([[1, 2]], 9, true), stroke([[3, 4]], 8)];
    await project.loadProjectDocument({ lights: ["/a.jpg"], strokes });
    await settle();
    expect(brushes.strokes).toEqual(strokes);
    expect([brushes.changedSinceStack, brushes.brushActive, brushes.strokeUndo]).toEqual([false, false, []]);
    expect([brushes.brushCalm, brushes.currentRadius, brushes.masksHidden]).toEqual([true, 40, true]);
    expect(fake.calls.filter((c) => c.cmd.endsWith("_strokes")).map((c) => c.args.strokes)).toEqual([
      [strokes[1]],
      [strokes[0]],
    ]);
    expect(project.buildProjectDocument().strokes).toEqual(strokes);
  });

  it("ignores a failed send; the next run start sends again", async () => {
    fake.on("scan_paths", () => []).on("set_manual_strokes", () => {
      throw "down";
    });
    await project.loadProjectDocument({ strokes: [stroke([[1, 2]], 9)] });
    await settle();
    expect(page.errorToast).toBeNull();
    expect(brushes.sentStrokes).toEqual([]);
  });
});
