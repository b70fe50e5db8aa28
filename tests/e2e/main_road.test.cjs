// The main road in the real window: frames opened through the page's own controls, a stack
// run watched as it grows, stopped and resumed, zoomed and panned, and exported; only the
// file dialogs' answers (and one refusal the page cannot provoke) come from the test hooks.
"use strict";

const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { Key, Origin } = require("selenium-webdriver");
const { waitFor } = require("./lumivane.cjs");
const {
  $,
  answers,
  assertNoErrorToast,
  bucketCount,
  byCaptureTime,
  choose,
  click,
  copiesOf,
  decodeJpeg,
  errorToast,
  listRows,
  openFrames,
  press,
  read,
  scenario,
  skygen,
  skygenSeries,
  waitForFirstDone,
} = require("./page.cjs");

// Large frames, so that a run lasts long enough for its live previews to be seen.
const WIDTH = 3000;
const HEIGHT = 2000;
const TRAIL_Y = 700;
// A plane crosses the first frame on the left and the last frame on the right.
const FIRST_TRAIL = { x1: 450, x2: 1200, y: TRAIL_Y };
const LAST_TRAIL = { x1: 1800, x2: 2550, y: TRAIL_Y };
const NIGHT_FRAMES = 10;
const NIGHT_DARKS = 3;
const LONG_FRAMES = 240;
const RUN_MS = 60000;
const START_REFUSAL = "run quality analysis first — streak geometry comes from it";

// ---------------------------------------------------------------- fixtures

let work;
const night = { lights: [], darks: [] };
const long = { lights: [] };

/**
 * Moves the generated files into `dir` under names that sort against their capture order, so
 * only a list ordered by capture time comes out right. Answers the new paths in capture order.
 */
function renameAgainstTime(from, entries, dir, prefix) {
  fs.mkdirSync(dir, { recursive: true });
  const ordered = byCaptureTime(entries);
  return ordered.map((entry, i) => {
    const target = path.join(dir, `${prefix}_${String(ordered.length - 1 - i).padStart(2, "0")}.jpg`);
    fs.renameSync(path.join(from, entry.file), target);
    return target;
  });
}

function planeTrail(trail, frame) {
  return `${trail.x1},${trail.y},${trail.x2},${trail.y},frames=${frame},width=8,peak=40000`;
}

function makeNight() {
  const raw = path.join(work, "night-raw");
  const truth = skygen(raw, [
    "--width", String(WIDTH),
    "--height", String(HEIGHT),
    "--frames", String(NIGHT_FRAMES),
    "--darks", String(NIGHT_DARKS),
    "--seed", "11",
    "--hot", "40",
    "--trail", planeTrail(FIRST_TRAIL, 0),
    "--trail", planeTrail(LAST_TRAIL, NIGHT_FRAMES - 1),
  ]);
  night.lights = renameAgainstTime(raw, truth.frames, path.join(work, "night"), "sky");
  night.darks = renameAgainstTime(raw, truth.darks, path.join(work, "darks"), "dark");
}

// Thirty copies of each of eight frames: a run long enough that a Stop lands in its middle,
// even with the loaders decoding in bands on every core.
function makeLong() {
  const few = skygenSeries(path.join(work, "long-raw"), { frames: 8, width: WIDTH, height: HEIGHT, seed: 5 });
  long.lights = copiesOf(few, path.join(work, "long"), LONG_FRAMES / few.length);
}

/** A copy of a frame cut off in the middle of its picture: it scans fine and fails to decode. */
function makeBroken(from) {
  const bytes = fs.readFileSync(from);
  const target = path.join(work, "night", "broken.jpg");
  fs.writeFileSync(target, bytes.subarray(0, Math.floor(bytes.length / 2)));
  return target;
}

function shuffled(list) {
  // A fixed shuffle: every second one from the back, then the rest.
  const out = [];
  for (let i = list.length - 1; i >= 0; i -= 2) out.push(list[i]);
  for (let i = list.length - 2; i >= 0; i -= 2) out.push(list[i]);
  return out;
}

// ---------------------------------------------------------------- images

/** The width and height in a JPEG's start-of-frame segment. */
function jpegSize(bytes) {
  assert.ok(bytes[0] === 0xff && bytes[1] === 0xd8, "a JPEG starts with SOI");
  let at = 2;
  while (at + 4 <= bytes.length) {
    assert.equal(bytes[at], 0xff, "a marker");
    const marker = bytes[at + 1];
    const length = bytes.readUInt16BE(at + 2);
    const isSof = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
    if (isSof) return { width: bytes.readUInt16BE(at + 7), height: bytes.readUInt16BE(at + 5) };
    at += 2 + length;
  }
  throw new Error("no start-of-frame segment");
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

/** How much brighter than the sky just above and below it a trail is, in 8-bit levels. */
function trailExcess(image, trail) {
  const level = (x, y) => {
    const i = (y * image.width + x) * 3;
    return (image.rgb[i] + image.rgb[i + 1] + image.rgb[i + 2]) / 3;
  };
  const on = [];
  const off = [];
  for (let x = trail.x1 + 40; x <= trail.x2 - 40; x += 3) {
    on.push(level(x, trail.y));
    off.push(level(x, trail.y - 40), level(x, trail.y + 40));
  }
  return median(on) - median(off);
}

// ---------------------------------------------------------------- the page

async function waitForRows(app, count) {
  return waitFor(async () => {
    const rows = await listRows(app);
    // The Open controls are disabled while a scan runs.
    const scanning = await read(app, `return document.getElementById("open-frames").disabled;`);
    return !scanning && rows.length === count && rows;
  }, `${count} rows in the list`);
}

async function waitForAnswers(app, cmd, count, ms = RUN_MS) {
  return waitFor(async () => {
    const got = await answers(app, cmd);
    return got.length >= count && got;
  }, `${count} answers of ${cmd}`, ms);
}

function progress(app) {
  return read(app, `const p = document.querySelector("#run-progress");
    return p && { running: p.dataset.running, ready: p.dataset.ready, skipped: Number(p.dataset.skipped),
                  done: Number(p.dataset.done), total: Number(p.dataset.total),
                  status: document.querySelector("#stack-status").textContent,
                  stop: !document.querySelector("#stack-stop").disabled,
                  resume: !document.querySelector("#stack-resume").disabled };`);
}

async function waitForResult(app) {
  return waitFor(async () => {
    const p = await progress(app);
    return p && p.running === "false" && p.ready === "true" && p;
  }, "the run's result", RUN_MS);
}

// Writes down every state of the run display the page shows: the phases and status lines, the
// done counts and the preview sources, so that short-lived ones are seen too.
const RUN_RECORDER = `
  const rec = (window.__e2eRun = { phases: [], statuses: [], done: [], srcs: [], loaded: [] });
  const push = (list, value) => { if (value && list[list.length - 1] !== value) list.push(value); };
  const look = () => {
    const status = document.querySelector("#stack-status");
    if (status) {
      push(rec.phases, status.dataset.phase);
      push(rec.statuses, status.textContent);
    }
    const bar = document.querySelector("#run-progress");
    if (bar) push(rec.done, bar.dataset.done);
    push(rec.srcs, document.querySelector("#preview-image")?.getAttribute("src"));
  };
  new MutationObserver(look).observe(document.body,
    { subtree: true, childList: true, attributes: true, characterData: true });
  document.addEventListener("load", (e) => {
    if (e.target.id === "preview-image") rec.loaded.push(e.target.getAttribute("src"));
  }, true);`;

async function recordRun(app) {
  await read(app, RUN_RECORDER);
}

async function recorded(app) {
  const rec = await read(app, "return window.__e2eRun;");
  return { ...rec, done: rec.done.map(Number) };
}

/** The live preview versions among recorded sources (the result's own address is not one). */
function liveVersions(srcs) {
  return srcs.map((s) => /[?&]v=(\d+)$/.exec(s)).filter(Boolean).map((m) => Number(m[1]));
}

/** Waits until the preview image shows a loaded picture; answers its source and size. */
function waitForPreviewImage(app, predicate = "true") {
  return waitFor(() => read(app, `const img = document.querySelector("#preview-image");
      if (!img || !img.complete || img.naturalWidth === 0) return null;
      const shown = { src: img.getAttribute("src"), width: img.naturalWidth, height: img.naturalHeight,
                      full: img.dataset.full };
      return (${predicate}) ? shown : null;`), "the preview image");
}

/**
 * Exports through the Save button, or Ctrl+S with `shortcut`, into `target` (the dialog adds
 * ".jpg"); answers the file's path.
 */
async function exportJpeg(app, target, { shortcut = false } = {}) {
  const before = (await answers(app, "export_image")).length;
  assert.equal(await read(app, `return document.getElementById("export-format").value;`), "jpeg");
  await app.invoke("test_queue_save", { answer: { path: target, filter: 0 } });
  if (shortcut) {
    await press(app, "s", Key.CONTROL);
  } else {
    await click(app, "#export-save");
  }
  const [reply] = (await waitForAnswers(app, "export_image", before + 1)).slice(before);
  assert.equal(reply.ok, true, reply.reply);
  await waitFor(() => read(app, `const b = document.getElementById("export-save");
    return !b.disabled && b.textContent === "Save";`), "the Save button back");
  return `${target}.jpg`;
}

function checkExported(file) {
  assert.ok(fs.existsSync(file), `${file} is written`);
  assert.deepEqual(jpegSize(fs.readFileSync(file)), { width: WIDTH, height: HEIGHT });
  const image = decodeJpeg(file);
  assert.equal(image.width, WIDTH);
  assert.equal(image.height, HEIGHT);
  return image;
}

/** Opens the night lights (and its darks) through the page's two Open controls. */
async function openNight(app, { darks }) {
  await openFrames(app, "#open-images", shuffled(night.lights));
  const lights = await waitForRows(app, NIGHT_FRAMES);
  assert.deepEqual(lights, night.lights.map((p) => ({ path: p, status: "ok" })), "lights in capture order");
  if (!darks) return;
  await click(app, "#bucket-darks");
  await waitFor(() => read(app, `return document.getElementById("bucket-darks").classList.contains("on")
    && document.getElementById("dropzone") !== null;`), "the empty Darks list");
  await openFrames(app, "#open-frames", shuffled(night.darks));
  const rows = await waitForRows(app, NIGHT_DARKS);
  assert.deepEqual(rows, night.darks.map((p) => ({ path: p, status: "ok" })), "darks in capture order");
  await click(app, "#bucket-lights");
  await waitForRows(app, NIGHT_FRAMES);
}

/** Lighten over what the lists hold; answers the finished progress. */
async function stackLighten(app) {
  await choose(app, "stack-mode", "lighten");
  await click(app, "#stack-go");
  return waitForResult(app);
}

// ---------------------------------------------------------------- scenarios

describe("the main road", () => {
  before(() => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), "lumivane-e2e-"));
    makeNight();
    makeLong();
  });
  after(() => {
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test("open lights and darks, stack lighten, watch it grow, export a JPEG", () =>
    scenario("main-road", async (app) => {
      await openNight(app, { darks: true });
      assert.equal(await bucketCount(app, "lights"), `${NIGHT_FRAMES}/${NIGHT_FRAMES}`);
      assert.equal(await bucketCount(app, "darks"),
        String(NIGHT_DARKS));
      assert.equal(await read(app, `const b = document.getElementById("use-darks");
        return b.checked && !b.disabled;`), true, "darks will be subtracted");

      await recordRun(app);
      const end = await stackLighten(app);
      assert.deepEqual([end.done, end.total, end.skipped], [NIGHT_FRAMES, NIGHT_FRAMES, 0]);
      assert.match(end.status, new RegExp(`^${NIGHT_FRAMES} / ${NIGHT_FRAMES} · light: `));
      assert.equal(end.resume, false, "a finished run offers no Resume");

      const rec = await recorded(app);
      assert.ok(rec.phases.includes("master_dark"), `phases seen: ${rec.phases}`);
      const phaseText = `Building master dark from ${NIGHT_DARKS} frames…`;
      assert.ok(rec.statuses.includes(phaseText), `${rec.statuses}`);
      assert.ok(rec.done.some((d) => d > 0 && d < NIGHT_FRAMES), `counts seen: ${rec.done}`);
      assert.deepEqual(rec.done, [...rec.done].sort((a, b) => a - b), "the count only grows");
      const counting = new RegExp(`^\\d+ / ${NIGHT_FRAMES} · left: `);
      assert.ok(rec.statuses.some((s) => counting.test(s)), `${rec.statuses}`);
      const live = liveVersions(rec.srcs);
      assert.ok(live.length > 0, `live previews seen: ${rec.srcs}`);
      assert.ok(liveVersions(rec.loaded).length > 0, `live previews shown: ${rec.loaded}`);
      assert.match(rec.srcs[rec.srcs.length - 1], /^preview:\/\/localhost\/\d+\?v=final-\d+$/);
      const shown = await waitForPreviewImage(app, "shown.src.includes('final-')");
      const aspect = shown.width / shown.height;
      assert.ok(Math.abs(aspect - WIDTH / HEIGHT) < 0.01, "the result preview has the stack's shape");

      const file = await exportJpeg(app, path.join(work, "main-road"));
      const image = checkExported(file);
      // Lighten keeps both planes whole.
      const first = trailExcess(image, FIRST_TRAIL);
      const last = trailExcess(image, LAST_TRAIL);
      assert.ok(first > 40 && last > 40, `trails ${first}, ${last}`);
      assert.ok(last / first > 0.8 && last / first < 1.25, `trails ${first}, ${last}`);
      await assertNoErrorToast(app);
    }));

  test("a comet of ten frames, reversed, fades towards the end of the series", () =>
    scenario("comet-reverse", async (app) => {
      await openNight(app, { darks: false });
      await choose(app, "stack-mode", "comet");
      await click(app, "#reverse");
      assert.equal(await read(app, `return document.getElementById("reverse").checked;`), true);
      await click(app, "#stack-go");
      const end = await waitForResult(app);
      assert.deepEqual([end.done, end.total], [NIGHT_FRAMES, NIGHT_FRAMES]);

      const image = checkExported(await exportJpeg(app, path.join(work, "comet")));
      // Reversed, the head is the first frame; the last one was folded first and has faded
      // over nine frames of a ten-frame tail to about 0.1^0.9 of itself.
      const head = trailExcess(image, FIRST_TRAIL);
      const tail = trailExcess(image, LAST_TRAIL);
      assert.ok(head > 40, `head ${head}`);
      assert.ok(tail / head > 0.05 && tail / head < 0.25, `head ${head}, tail ${tail}`);
      await assertNoErrorToast(app);
    }));

  test("Stop in the middle of a run, then Resume stacks every frame", () =>
    scenario("stop-resume", async (app) => {
      await openFrames(app, "#open-images", long.lights);
      await waitFor(async () => (await bucketCount(app, "lights")) === `${LONG_FRAMES}/${LONG_FRAMES}`,
        "the long series in the list");
      await recordRun(app);
      await choose(app, "stack-mode", "lighten");
      await click(app, "#stack-go");
      // Stop as soon as the page shows a frame stacked.
      const stop = await $(app, "#stack-stop");
      await waitForFirstDone(app, "run-progress");
      await stop.click();
      const stopped = await waitForResult(app);
      assert.ok(stopped.done > 0 && stopped.done < LONG_FRAMES, `stopped at ${stopped.done}`);
      assert.equal(stopped.total, LONG_FRAMES);
      assert.equal(stopped.resume, true, "Resume is offered");
      assert.match(stopped.status, new RegExp(`^${stopped.done} / ${LONG_FRAMES}( · light: .*)?$`));
      const partial = await waitForPreviewImage(app, "shown.src.includes('final-')");
      const liveBefore = liveVersions((await recorded(app)).srcs);
      await app.screenshot("stop-resume-stopped");

      // A refused resume leaves the stopped result as it was, Resume included.
      await app.invoke("test_refuse_next", { cmd: "resume_stack", text: "job state not found" });
      await click(app, "#stack-resume");
      assert.equal(await waitFor(() => errorToast(app), "the error toast"),
        "Error: resume_stack: job state not found");
      assert.deepEqual(await progress(app), stopped);
      assert.deepEqual(await waitForPreviewImage(app), partial);
      await click(app, ".toast .x");

      await read(app, "window.__e2eRun.done = [];");
      await click(app, "#stack-resume");
      const end = await waitForResult(app);
      assert.deepEqual([end.done, end.total, end.skipped], [LONG_FRAMES, LONG_FRAMES, 0]);
      assert.equal(end.resume, false);
      const rec = await recorded(app);
      assert.ok(rec.done.every((d) => d >= stopped.done), `counts after the resume: ${rec.done}`);
      // The resumed run's live previews carry on from the stored version, never back to 1.
      const live = liveVersions(rec.srcs);
      assert.ok(live.length > liveBefore.length, `live previews: ${rec.srcs}`);
      for (let i = 1; i < live.length; i++) assert.ok(live[i] > live[i - 1], `versions ${live}`);
      assert.equal((await answers(app, "start_stack")).length, 1, "one job throughout");
      await waitForPreviewImage(app, `shown.src !== ${JSON.stringify(partial.src)}`);
      await assertNoErrorToast(app);
    }));

  test("a frame that fails to decode is skipped and the rest are stacked", () =>
    scenario("corrupt-frame", async (app) => {
      const broken = makeBroken(night.lights[4]);
      await openFrames(app, "#open-images", [...night.lights, broken]);
      const rows = await waitForRows(app, NIGHT_FRAMES + 1);
      assert.deepEqual(rows.find((r) => r.path === broken), { path: broken, status: "ok" },
        "the cut-off file scans as a frame");
      await recordRun(app);
      const end = await stackLighten(app);
      assert.deepEqual([end.done, end.total, end.skipped], [NIGHT_FRAMES, NIGHT_FRAMES + 1, 1]);
      assert.match(end.status, new RegExp(`^${NIGHT_FRAMES} / ${NIGHT_FRAMES + 1} · skipped 1 · light: `));
      assert.equal(end.resume, false, "a finished run with a skipped frame offers no Resume");
      await waitForPreviewImage(app, "shown.src.includes('final-')");
      await assertNoErrorToast(app);
    }));

  test("a refused start keeps the earlier result viewable and exportable", () =>
    scenario("refused-start", async (app) => {
      await openNight(app, { darks: false });
      const first = await stackLighten(app);
      const shown = await waitForPreviewImage(app, "shown.src.includes('final-')");

      await app.invoke("test_refuse_next", { cmd: "start_stack", text: START_REFUSAL });
      await click(app, "#tab-frames");
      await click(app, "#stack-go");
      assert.equal(await waitFor(() => errorToast(app), "the error toast"),
        `Error: start_stack: ${START_REFUSAL}`);
      const step = await read(app, `return document.querySelector("#tab-stack[aria-selected=true]") !== null;`);
      assert.equal(step, true, "the Stack step stays shown");
      assert.deepEqual(await progress(app), first);
      assert.deepEqual(await waitForPreviewImage(app), shown);

      checkExported(await exportJpeg(app, path.join(work, "after-refusal"), { shortcut: true }));
      const starts = await answers(app, "start_stack");
      assert.deepEqual(starts.map((c) => c.ok), [true, false]);
    }));

  test("zoom to 100 % and pan with the mouse, Esc back to fit", () =>
    scenario("zoom-pan", async (app) => {
      await openNight(app, { darks: false });
      await stackLighten(app);
      await waitForPreviewImage(app, "shown.src.includes('final-')");
      // translate(x, y) scale(s) computes to matrix(s, 0, 0, s, x, y).
      const zoom = () => read(app, `const v = document.querySelector(".viewport");
        const m = new DOMMatrixReadOnly(getComputedStyle(v).transform);
        const plate = document.getElementById("zoom-plate");
        return { x: m.e, y: m.f, scale: m.a, grab: v.classList.contains("grab"),
                 plate: plate.classList.contains("on") ? plate.firstElementChild.textContent : null };`);
      assert.deepEqual(await zoom(), { x: 0, y: 0, scale: 1, grab: false, plate: null });

      await click(app, "#preview-box");
      await press(app, Key.SPACE);
      const hundred = await waitFor(async () => {
        const z = await zoom();
        return z.grab && z.plate === "100 %" && z;
      }, "the 100 % view");
      const box = await read(app, `const b = document.getElementById("preview-box");
        return { w: b.clientWidth, h: b.clientHeight };`);
      const fit = Math.min(box.w / WIDTH, box.h / HEIGHT);
      assert.ok(Math.abs(hundred.scale - 1 / fit) < 1e-6, `scale ${hundred.scale} in ${box.w}×${box.h}`);
      // The full-resolution rendering stands in for the small preview.
      await waitForPreviewImage(app, `shown.full === "true" && shown.width === ${WIDTH}`);

      await app.driver.actions({ async: true })
        .move({ origin: await $(app, "#preview-box") })
        .press()
        .move({ origin: Origin.POINTER, x: -100, y: -60, duration: 100 })
        .move({ origin: Origin.POINTER, x: -100, y: -60, duration: 100 })
        .release()
        .perform();
      const panned = await waitFor(async () => {
        const z = await zoom();
        return z.x !== 0 && z;
      }, "the pan");
      assert.ok(Math.abs(panned.x + 200) <= 1 && Math.abs(panned.y + 120) <= 1, JSON.stringify(panned));
      assert.equal(panned.scale, hundred.scale);
      await app.screenshot("zoom-pan-100");

      await press(app, Key.ESCAPE);
      await waitFor(async () => {
        const z = await zoom();
        return z.scale === 1 && z.x === 0 && z.y === 0 && !z.grab;
      }, "the fitted view");
      await waitForPreviewImage(app, `shown.full === "false"`);
      await assertNoErrorToast(app);
    }));

  test("the language switch changes the texts", () =>
    scenario("language", async (app) => {
      const texts = () => read(app, `const t = (s) => document.querySelector(s).textContent.trim();
        return [document.documentElement.lang, t("#tab-frames"), t("#tab-stack"), t("#dropzone h2"),
                t("#open-images"), t("#open-frames")];`);
      const expected = {
        en: ["en", "Frames", "Stack", "Drop frames or a folder here", "Open images", "Open frames"],
        de: ["de", "Bilder", "Stapeln", "Bilder oder einen Ordner hierher ziehen", "Bilder öffnen",
             "Bilder öffnen"],
        ru: ["ru", "Кадры", "Стек", "Перетащите сюда кадры или папку", "Открыть изображения",
             "Открыть кадры"],
        es: ["es", "Fotogramas", "Apilar", "Suelte aquí fotogramas o una carpeta", "Abrir imágenes",
             "Abrir fotogramas"],
      };
      await choose(app, "language", "en");
      assert.deepEqual(await texts(), expected.en);
      for (const id of ["de", "ru", "es", "en"]) {
        await choose(app, "language", id);
        await waitFor(async () => JSON.stringify(await texts()) === JSON.stringify(expected[id]),
          `the ${id} texts`);
        if (id === "de") await app.screenshot("language-de");
      }
      await click(app, "#tab-stack");
      assert.equal(await read(app, `return document.getElementById("preview-hint").textContent;`),
        "Add frames on the “Frames” step first.");
    }));
});
