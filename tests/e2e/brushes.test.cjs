// The brushes and the trail knobs in the real window, with real mouse and key input: a trail
// brush stroke painted over a satellite's trail takes it out of the restacked image; the right
// button erases, Ctrl+Z and Ctrl+Shift+Z undo and redo, Q switches the brush and space peeks;
// the knob dialog opens from the Trails group and a moved knob makes the analysis stale; and
// "Remove trails" after an analysis takes the trail out without any stroke. The trail-free
// twin of the series, stacked the same way, is the measure of "gone".
"use strict";

const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { Button, Key, Origin } = require("selenium-webdriver");
const { waitFor } = require("./lumivane.cjs");
const {
  $,
  answers,
  assertNoErrorToast,
  click,
  decodeJpeg,
  infoToast,
  openFrames,
  press,
  read,
  scenario,
  skygen,
  byCaptureTime,
  waitForScanned,
} = require("./page.cjs");

// The satellite scene: 960 × 640, its trail from (40, 60) to (920, 420) over the whole series,
// bright in frames 2 to 9 and faint before and after.
const SCENE = { width: 960, height: 640 };
const TRAIL = { from: [40, 60], to: [920, 420] };
// The bright stretch of the trail in the stack, away from the faint ends.
const BRIGHT = { from: 0.22, to: 0.78 };
const RUN_MS = 120000;

let work;
const series = { trail: [], clean: [] };

function satellite(dir, extra) {
  const truth = skygen(dir, ["--preset", "satellite", ...extra]);
  return byCaptureTime(truth.frames).map((f) => path.join(dir, f.file));
}

/** A point of the trail at `t` from its start (0) to its end (1), in stack pixels. */
function onTrail(t) {
  return [TRAIL.from[0] + t * (TRAIL.to[0] - TRAIL.from[0]), TRAIL.from[1] + t * (TRAIL.to[1] - TRAIL.from[1])];
}

/**
 * How much brighter than the trail-free stack the picture is along the bright stretch of the
 * trail, in 8-bit levels: the median over points of the line.
 */
function excessOverClean(image, clean) {
  const level = (img, x, y) => {
    const i = (Math.round(y) * img.width + Math.round(x)) * 3;
    return (img.rgb[i] + img.rgb[i + 1] + img.rgb[i + 2]) / 3;
  };
  const diffs = [];
  for (let t = BRIGHT.from; t <= BRIGHT.to; t += 0.01) {
    const [x, y] = onTrail(t);
    diffs.push(level(image, x, y) - level(clean, x, y));
  }
  diffs.sort((a, b) => a - b);
  return diffs[Math.floor(diffs.length / 2)];
}

// ---------------------------------------------------------------- the page

function runState(app) {
  return read(app, `const p = document.querySelector("#run-progress");
    return p && { running: p.dataset.running, ready: p.dataset.ready };`);
}

async function waitForResult(app) {
  await waitFor(async () => {
    const p = await runState(app);
    return p && p.running === "false" && p.ready === "true";
  }, "the run's result", RUN_MS);
}

async function openSeries(app, paths) {
  await openFrames(app, "#open-images", paths);
  await waitForScanned(app, paths.length);
}

/** "Stack →" on the Frames step, then the finished result. */
async function stack(app) {
  await click(app, "#tab-frames");
  await click(app, "#stack-go");
  await waitForResult(app);
}

/** Exports the shown result as a JPEG into `name`; answers its decoded picture. */
async function exportImage(app, name) {
  const target = path.join(work, `${name}.jpg`);
  const before = (await answers(app, "export_image")).length;
  await app.invoke("test_queue_save", { answer: { path: target, filter: 0 } });
  await click(app, "#export-save");
  const done = await waitFor(async () => {
    const got = await answers(app, "export_image");
    return got.length > before && got[got.length - 1];
  }, `the export of ${name}`, RUN_MS);
  assert.equal(done.ok, true, done.reply);
  const image = decodeJpeg(target);
  assert.deepEqual([image.width, image.height], [SCENE.width, SCENE.height]);
  return image;
}

/** The trail-free twin stacked and exported, then the list cleared for the series with the trail. */
async function cleanStack(app) {
  await openSeries(app, series.clean);
  await stack(app);
  const clean = await exportImage(app, "clean");
  await click(app, "#tab-frames");
  await click(app, "#clear-bucket");
  return clean;
}

/** The brushes as the page shows them. */
function brushState(app) {
  return read(app, `const g = document.getElementById("brushes");
    const on = (id) => document.getElementById(id).classList.contains("on");
    const canvas = document.getElementById("brush-canvas");
    return { strokes: Number(g.dataset.strokes), trail: on("brush-trail"), calm: on("brush-calm"),
             hide: document.getElementById("brush-hide").textContent.trim(), hideLit: on("brush-hide"),
             undo: !document.getElementById("brush-undo").disabled,
             redo: !document.getElementById("brush-redo").disabled,
             restack: !document.getElementById("brush-restack").disabled, canvas: canvas !== null };`);
}

async function waitForBrushes(app, want, what) {
  let last;
  try {
    return await waitFor(async () => {
      last = await brushState(app);
      return Object.entries(want).every(([k, v]) => last[k] === v) && last;
    }, what);
  } catch (error) {
    assert.deepEqual(last, { ...last, ...want }, `${what}: ${error}`);
    throw error;
  }
}

/** Where a stack pixel lies on the screen, through the overlay's on-screen box. */
async function screenPoint(app, [x, y]) {
  const box = await read(app, `const r = document.getElementById("brush-canvas").getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };`);
  return {
    x: Math.round(box.left + (x * box.width) / SCENE.width),
    y: Math.round(box.top + (y * box.height) / SCENE.height),
  };
}

/** A real drag with `button` through the stack pixels `points`, in small steps. */
async function drag(app, points, button = Button.LEFT) {
  const screen = [];
  for (const p of points) screen.push(await screenPoint(app, p));
  const actions = app.driver.actions({ async: true }).move({ ...screen[0], origin: Origin.VIEWPORT }).press(button);
  for (const p of screen.slice(1)) actions.move({ ...p, origin: Origin.VIEWPORT, duration: 20 });
  await actions.release(button).perform();
}

/** A click with `button` on a stack pixel, without moving while held. */
async function clickAt(app, point, button = Button.LEFT) {
  const p = await screenPoint(app, point);
  await app.driver.actions({ async: true }).move({ ...p, origin: Origin.VIEWPORT }).press(button).release(button).perform();
}

/** The points of the whole trail, a few stack pixels apart. */
function alongTrail(steps = 60) {
  const points = [];
  for (let i = 0; i <= steps; i++) points.push(onTrail(-0.02 + (1.04 * i) / steps));
  return points;
}

/** Moves the keyboard focus off the buttons, so that keys reach the window listeners alone. */
async function blur(app) {
  await read(app, `document.activeElement?.blur();`);
}

async function keyWith(app, key, ...modifiers) {
  const actions = app.driver.actions({ async: true });
  for (const m of modifiers) actions.keyDown(m);
  actions.keyDown(key).keyUp(key);
  for (const m of [...modifiers].reverse()) actions.keyUp(m);
  await actions.perform();
}

// ---------------------------------------------------------------- scenarios

describe("the brushes and the trail knobs", () => {
  before(() => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), "lumivane-e2e-brushes-"));
    series.trail = satellite(path.join(work, "trail"), []);
    series.clean = satellite(path.join(work, "clean"), ["--no-trails"]);
  });
  after(() => {
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test("the brush's gestures: paint, erase with the right button, undo and redo, Q, space", () =>
    scenario("brush-gestures", async (app) => {
      await openSeries(app, series.trail);
      await stack(app);
      await waitForBrushes(app, { strokes: 0, trail: false, undo: false, restack: false, canvas: false }, "the idle group");
      await click(app, "#brush-trail");
      await waitForBrushes(app, { trail: true, calm: false, canvas: true }, "the trail brush on");

      await drag(app, alongTrail());
      await waitForBrushes(app, { strokes: 1, undo: true, redo: false, restack: true }, "the painted stroke");
      // A click far from the trail paints a disc; the right button takes it away again.
      const spot = [480, 560];
      await clickAt(app, spot);
      await waitForBrushes(app, { strokes: 2 }, "the disc");
      await clickAt(app, spot, Button.RIGHT);
      await waitForBrushes(app, { strokes: 1 }, "the disc erased");
      // The driver's right button gets no release after the context menu event (a real mouse's
      // does); the pointer leaving the overlay ends the erase as a release would.
      await app.driver.actions({ async: true }).move({ origin: await $(app, "#brushes .gh") }).perform();

      await blur(app);
      await keyWith(app, "z", Key.CONTROL);
      await waitForBrushes(app, { strokes: 2, redo: true }, "Ctrl+Z");
      await keyWith(app, "z", Key.CONTROL, Key.SHIFT);
      await waitForBrushes(app, { strokes: 1, redo: false }, "Ctrl+Shift+Z");

      await press(app, "q");
      await waitForBrushes(app, { trail: false, calm: true }, "Q to the dark brush");
      await press(app, "q");
      await waitForBrushes(app, { trail: true, calm: false }, "Q back to the trail brush");

      await app.driver.actions({ async: true }).keyDown(Key.SPACE).perform();
      await waitForBrushes(app, { hide: "Show masks", hideLit: true }, "the peek while space is held");
      await app.driver.actions({ async: true }).keyUp(Key.SPACE).perform();
      await waitForBrushes(app, { hide: "Hide masks", hideLit: false }, "the strokes back");

      // Restack hands the one stroke to the back end, with the radius it was painted with.
      await click(app, "#brush-restack");
      await waitForResult(app);
      const strokes = (await app.invoke("get_manual_strokes")).ok;
      assert.equal(strokes.length, 1);
      assert.equal(strokes[0].radius, 20);
      assert.ok(strokes[0].points.length > 10, `${strokes[0].points.length} points along the drag`);
      assert.deepEqual((await app.invoke("get_calm_strokes")).ok, []);
      await waitForBrushes(app, { restack: false }, "Restack off until the strokes change");
      await assertNoErrorToast(app);
    }));

  test("a trail brush stroke over the trail takes it out of the restacked image", () =>
    scenario("brush-trail-gone", async (app) => {
      const clean = await cleanStack(app);
      await openSeries(app, series.trail);
      await stack(app);
      const before = excessOverClean(await exportImage(app, "with-trail"), clean);
      assert.ok(before > 20, `the trail stands ${before} levels above the sky before the brush`);

      await click(app, "#brush-trail");
      await drag(app, alongTrail());
      await waitForBrushes(app, { strokes: 1, restack: true }, "the painted stroke");
      await click(app, "#brush-restack");
      await waitForResult(app);
      const after = excessOverClean(await exportImage(app, "brushed"), clean);
      assert.ok(after < Math.max(4, before / 5), `the trail left ${after} of ${before} levels`);
      await assertNoErrorToast(app);
    }));

  test("the knob dialog opens from the Trails group; a moved knob makes the analysis stale", () =>
    scenario("trail-knobs", async (app) => {
      await openSeries(app, series.trail);
      await click(app, "#analyze");
      await waitFor(() => read(app, `return document.getElementById("analyze").textContent.trim() === "Analyze quality"
        && !document.getElementById("analyze").disabled;`), "the analysis", RUN_MS);
      await click(app, "#streak-params");
      const dialog = await waitFor(() => read(app, `const d = document.getElementById("streak-dialog");
        return d && { title: d.querySelector(".aboutname").textContent.replace(/\\s+/g, " ").trim(),
          values: [...d.querySelectorAll(".knobval")].map((e) => e.textContent),
          stale: d.querySelector(".spstale") !== null };`), "the dialog");
      assert.deepEqual(dialog, { title: "Trail parameters experimental", values: ["50", "50", "50"], stale: false });
      // The buttons stay under the pointer while the stale line comes and goes.
      const buttons = () => read(app, `return ["streak-reset", "streak-close"].map((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return [r.left, r.top, r.width, r.height].map(Math.round);
      });`);
      const placed = await buttons();

      await click(app, "#knob-detect");
      await press(app, Key.HOME);
      await waitFor(() => read(app, `return document.querySelector("#streak-dialog .knobval").textContent === "0"
        && document.querySelector("#streak-dialog .spstale") !== null;`), "the stale paragraph");
      assert.deepEqual(await buttons(), placed, "Reset and Close where they were");
      const notice = "Trail parameters changed — run the analysis again, otherwise the stack uses the old mask plan";
      await waitFor(async () => (await infoToast(app)) === notice, "the stale notice");
      // The knobs go to the back end once the slider has rested.
      await waitFor(async () => (await app.invoke("get_streak_knobs")).ok.detect === 0, "the knobs sent");
      assert.deepEqual((await app.invoke("get_streak_knobs")).ok, { detect: 0, scope: 50, protect: 50 });

      await click(app, "#streak-reset");
      await waitFor(async () => (await app.invoke("get_streak_knobs")).ok.detect === 50, "the reset sent");
      await waitFor(() => read(app, `return document.querySelector("#streak-dialog .spstale") === null;`),
        "the stale paragraph gone");
      assert.deepEqual(await buttons(), placed, "Reset and Close where they were");
      await press(app, Key.ESCAPE);
      await waitFor(() => read(app, `return document.getElementById("streak-dialog") === null;`), "the dialog closed");
      await assertNoErrorToast(app);
    }));

  test("Remove trails after an analysis takes the satellite out of the exported stack", () =>
    scenario("remove-trails", async (app) => {
      const clean = await cleanStack(app);
      await openSeries(app, series.trail);
      // The switch starts the analysis that looks for trails.
      await click(app, "#cut-streaks");
      await waitFor(() => read(app, `const a = document.getElementById("analyze");
        return a.textContent.trim() === "Analyze quality" && !a.disabled
          && document.querySelector("#grp-trails .n").textContent !== "";`), "the analysis with trails", RUN_MS);
      await stack(app);
      const after = excessOverClean(await exportImage(app, "removed"), clean);
      assert.ok(after < 4, `the trail left ${after} levels above the trail-free stack`);
      await assertNoErrorToast(app);
    }));
});
