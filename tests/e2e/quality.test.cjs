// The quality analysis in the real window: a series with a clouded and a defocused frame is
// analysed through the Analyze button, its badges land on exactly those frames, "Flagged"
// excludes them and the stack leaves them out; the sensitivity slider regrades by its keys; Stop
// in the middle of a long analysis leaves the running state and publishes nothing.
"use strict";

const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { Key } = require("selenium-webdriver");
const { waitFor } = require("./lumivane.cjs");
const {
  assertNoErrorToast,
  bucketCount,
  choose,
  click,
  copiesOf,
  infoToast,
  openFrames,
  press,
  read,
  scenario,
  skygen,
  skygenSeries,
  waitForScanned,
} = require("./page.cjs");

const SPOILT = { frames: 12, width: 1800, height: 1200, seed: 3, stars: 200 };
const DEFOCUSED = 3;
const SOFT = 5; // slightly soft: flagged by the strictest grading only
const CLOUDED = 8;
const LONG = { frames: 8, width: 3000, height: 2000, seed: 5, copies: 30 };
const ANALYSIS_MS = 120000;

let work;
let spoilt = [];
let long = [];

function makeSpoilt() {
  const dir = path.join(work, "spoilt");
  const truth = skygen(dir, [
    "--frames", String(SPOILT.frames),
    "--width", String(SPOILT.width),
    "--height", String(SPOILT.height),
    "--seed", String(SPOILT.seed),
    "--stars", String(SPOILT.stars),
    "--upset", `${DEFOCUSED},defocus=3`,
    "--upset", `${SOFT},defocus=1.15`,
    "--upset", `${CLOUDED},cloud=0.7,glow=1500`,
  ]);
  // Named in capture order, so the frame numbers are the list's.
  return truth.frames.map((f) => path.join(dir, f.file));
}

// ---------------------------------------------------------------- the page

/** Per cell of the grid: its path, which badge it shows and whether it goes into the stack. */
function cells(app) {
  return read(app, `return [...document.querySelectorAll("#frame-list .cellbox[data-path]")].map((c) => ({
      path: c.dataset.path,
      badge: c.querySelector(".qabadge") ? "flagged" : c.querySelector(".okbadge") ? "ok" : null,
      title: c.querySelector(".qabadge, .okbadge")?.title ?? null,
      included: c.querySelector("input.pickbox")?.checked ?? null }));`);
}

/** The analysis group as the page shows it. */
function analysisGroup(app) {
  return read(app, `const analyze = document.getElementById("analyze");
    const sens = document.getElementById("qa-sensitivity");
    const flagged = document.getElementById("ex-flagged");
    return { analyze: analyze.textContent.trim(), running: analyze.disabled,
             stop: !document.getElementById("analyze-stop").disabled,
             status: document.getElementById("analysis-status").textContent.trim(),
             sensitivity: Number(sens.value), sensitivityOn: !sens.disabled,
             flagged: Number(flagged.querySelector(".n").textContent), flaggedOn: flagged.classList.contains("on") };`);
}

/** Waits until no analysis runs. */
function waitForAnalysisEnd(app) {
  return waitFor(async () => {
    const g = await analysisGroup(app);
    return !g.running && g.analyze === "Analyze quality" && !g.stop;
  }, "the analysis to finish", ANALYSIS_MS);
}

/** Waits until the analysis has ended and every cell of the grid carries a badge; answers the cells. */
async function waitForGraded(app) {
  await waitForAnalysisEnd(app);
  return waitFor(async () => {
    const all = await cells(app);
    return all.length > 0 && all.every((c) => c.badge !== null) && all;
  }, "a badge on every frame");
}

const flaggedIn = (list) => list.filter((c) => c.badge === "flagged").map((c) => c.path);

/** Waits until exactly `expected` carry the flagged badge; answers the cells. */
async function waitForFlagged(app, expected, what) {
  let last = null;
  try {
    return await waitFor(async () => {
      const all = await cells(app);
      last = flaggedIn(all);
      return JSON.stringify(last) === JSON.stringify(expected) && all;
    }, what);
  } catch (error) {
    assert.deepEqual(last, expected, `${what}: ${error}`);
    throw error;
  }
}

function progress(app) {
  return read(app, `const p = document.querySelector("#run-progress");
    return p && { running: p.dataset.running, ready: p.dataset.ready, skipped: Number(p.dataset.skipped),
                  done: Number(p.dataset.done), total: Number(p.dataset.total) };`);
}

/**
 * Waits in the page, without polling, until the Analyze button counts a frame done, so that
 * what follows lands early in the run.
 */
function waitForFirstAnalysed(app) {
  return app.driver.executeAsyncScript(`const done = arguments[0];
    const started = () => /^Analyzing [1-9]\\d*\\//.test(document.getElementById("analyze").textContent.trim());
    if (started()) return done();
    const watch = new MutationObserver(() => started() && (watch.disconnect(), done()));
    watch.observe(document.body, { subtree: true, childList: true, characterData: true });`);
}

// ---------------------------------------------------------------- scenarios

describe("the quality analysis", () => {
  before(() => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), "lumivane-e2e-quality-"));
    spoilt = makeSpoilt();
    const few = skygenSeries(path.join(work, "long-raw"), LONG);
    long = copiesOf(few, path.join(work, "long"), LONG.copies);
  });
  after(() => {
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test("the clouded and the defocused frame are flagged, excluded and left out of the stack", () =>
    scenario("quality-flagged", async (app) => {
      await openFrames(app, "#open-images", spoilt);
      await waitForScanned(app, spoilt.length);
      const before = await analysisGroup(app);
      assert.equal(before.sensitivity, 100);
      assert.equal(before.sensitivityOn, false, "nothing to regrade before an analysis");
      assert.equal(before.flagged, 0);

      await click(app, "#analyze");
      const graded = await waitForGraded(app);
      assert.equal(graded.length, spoilt.length, "every frame is a cell");
      const expected = [spoilt[DEFOCUSED], spoilt[CLOUDED]];
      assert.deepEqual(flaggedIn(graded), expected, "the badges sit on the spoilt frames alone");
      const byPath = new Map(graded.map((c) => [c.path, c]));
      assert.match(byPath.get(spoilt[DEFOCUSED]).title, /^blur\/focus · score \d+ · stars \d+$/);
      assert.match(byPath.get(spoilt[CLOUDED]).title, /(^|, )clouds[ ,]/);
      assert.match(byPath.get(spoilt[0]).title, /^All good · score \d+ · stars \d+$/);
      assert.match(await waitFor(() => infoToast(app), "the finishing toast"),
        new RegExp(`^Analysis finished: ${spoilt.length} frames in \\d+(\\.\\d)? s$`));
      const after = await analysisGroup(app);
      assert.equal(after.flagged, 2);
      assert.equal(after.status, "");
      assert.ok(graded.every((c) => c.included === true), "the analysis alone excludes nothing");

      await click(app, "#ex-flagged");
      const excluded = await waitFor(async () => {
        const all = await cells(app);
        return all.some((c) => c.included === false) && all;
      }, "the flagged frames unticked");
      assert.deepEqual(excluded.filter((c) => c.included === false).map((c) => c.path), expected);
      assert.equal((await analysisGroup(app)).flaggedOn, true);
      const kept = spoilt.length - expected.length;
      assert.equal(await bucketCount(app, "lights"), `${kept}/${spoilt.length}`);

      await choose(app, "stack-mode", "lighten");
      await click(app, "#stack-go");
      const end = await waitFor(async () => {
        const p = await progress(app);
        return p && p.running === "false" && p.ready === "true" && p;
      }, "the stack's result", ANALYSIS_MS);
      assert.deepEqual([end.done, end.total, end.skipped], [kept, kept, 0], "the stack leaves them out");
      await assertNoErrorToast(app);
    }));

  test("the sensitivity slider regrades as it moves", () =>
    scenario("quality-sensitivity", async (app) => {
      await openFrames(app, "#open-images", spoilt);
      await waitForScanned(app, spoilt.length);
      await click(app, "#analyze");
      await waitForGraded(app);
      const usual = [spoilt[DEFOCUSED], spoilt[CLOUDED]];
      await waitForFlagged(app, usual, "the flags at 100 %");

      // The slider by its own keys: the strictest grading flags more frames than the clearly
      // spoilt ones (the slightly soft one at least).
      await click(app, "#qa-sensitivity");
      await press(app, Key.END);
      await waitFor(async () => (await analysisGroup(app)).sensitivity === 200, "the slider at 200 %");
      const strict = await waitFor(async () => {
        const f = flaggedIn(await cells(app));
        return f.length > usual.length && f;
      }, "a flag more at 200 %");
      for (const p of usual) assert.ok(strict.includes(p), `${path.basename(p)} stays flagged`);
      assert.ok(strict.includes(spoilt[SOFT]), "the slightly soft frame is flagged at 200 %");
      await waitFor(async () => (await analysisGroup(app)).flagged === strict.length, "the Flagged count");

      // The most lenient grading flags none of the frames the strictest one added.
      await press(app, Key.HOME);
      await waitFor(async () => (await analysisGroup(app)).sensitivity === 50, "the slider at 50 %");
      const lenient = await waitFor(async () => {
        const f = flaggedIn(await cells(app));
        return f.every((p) => usual.includes(p)) && f;
      }, "the added flags gone at 50 %");
      assert.ok(lenient.length > 0, "the clearly spoilt frames stay flagged at 50 %");

      // Back one step at a time to 100 %: the grading of the analysis itself again.
      for (let i = 0; i < 5; i++) await press(app, Key.ARROW_RIGHT);
      await waitFor(async () => (await analysisGroup(app)).sensitivity === 100, "the slider at 100 %");
      await waitForFlagged(app, usual, "the flags at 100 % again");
      await assertNoErrorToast(app);
    }));

  test("Stop in the middle of an analysis leaves the running state and publishes nothing", () =>
    scenario("quality-stop", async (app) => {
      await openFrames(app, "#open-images", long);
      await waitFor(async () => (await bucketCount(app, "lights")) === `${long.length}/${long.length}`,
        "the long series in the list", 30000);
      await click(app, "#analyze");
      await waitForFirstAnalysed(app);
      const running = await analysisGroup(app);
      assert.equal(running.running, true);
      assert.match(running.analyze, new RegExp(`^Analyzing \\d+/${long.length}$`));
      await click(app, "#analyze-stop");
      const stopped = await waitFor(async () => {
        const g = await analysisGroup(app);
        return !g.running && g;
      }, "the running state left");
      assert.deepEqual(stopped, { analyze: "Analyze quality", running: false, stop: false, status: "",
        sensitivity: 100, sensitivityOn: false, flagged: 0, flaggedOn: false });

      // The stopped job grades nothing: the back end has no analysis to regrade, no cell a badge.
      const noAnalysis = { err: "no analysis has been run yet" };
      assert.deepEqual(await app.invoke("reevaluate_qa", { sensitivity: 1 }), noAnalysis);
      assert.ok((await cells(app)).every((c) => c.badge === null), "no badge after a stop");
      assert.deepEqual(await analysisGroup(app), stopped);
      assert.deepEqual(await app.invoke("reevaluate_qa", { sensitivity: 1 }), noAnalysis);

      // A new analysis runs to its end and grades every frame.
      await click(app, "#analyze");
      await waitForGraded(app);
      const reply = await app.invoke("reevaluate_qa", { sensitivity: 1 });
      assert.deepEqual(reply.ok.map((r) => r.path).sort(), [...long].sort(), "the new analysis graded every frame");
      await assertNoErrorToast(app);
    }));
});
