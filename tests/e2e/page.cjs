// The page vocabulary the scenarios share: generated series, real clicks and keys, the lists
// through the page's own Open controls, the toasts, and one program per scenario.
"use strict";

const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { By } = require("selenium-webdriver");
const { launch, waitFor } = require("./lumivane.cjs");

const skygenBinary = process.env.LUMIVANE_SKYGEN;
if (!skygenBinary || !path.isAbsolute(skygenBinary)) {
  throw new Error("LUMIVANE_SKYGEN must be the absolute path of skygen");
}

/** Runs skygen into `dir` with `args`; answers the truth it writes beside the files. */
function skygen(dir, args) {
  execFileSync(skygenBinary, ["--out", dir, ...args], { stdio: ["ignore", "ignore", "inherit"] });
  return JSON.parse(fs.readFileSync(path.join(dir, "truth.json"), "utf8"));
}

/** Entries of a truth's frames or darks in capture order. */
function byCaptureTime(entries) {
  return [...entries].sort((a, b) => (a.taken_at < b.taken_at ? -1 : 1));
}

/** A skygen series of `frames` frames of `width` × `height` in `dir`; answers the paths in capture order. */
function skygenSeries(dir, { frames, width, height, seed = 1 }) {
  const truth = skygen(dir, ["--frames", String(frames), "--width", String(width), "--height", String(height),
    "--seed", String(seed)]);
  return byCaptureTime(truth.frames).map((f) => path.join(dir, f.file));
}

/**
 * `count` copies of each of `files` in the new folder `dir`: a long series of a few distinct
 * frames. The copies of a frame share its capture time, so the list orders them by name.
 */
function copiesOf(files, dir, count) {
  fs.mkdirSync(dir);
  const copies = [];
  for (let k = 0; k < count; k++) {
    for (const file of files) {
      const target = path.join(dir, `${path.basename(file, ".jpg")}_${String(k).padStart(2, "0")}.jpg`);
      fs.copyFileSync(file, target);
      copies.push(target);
    }
  }
  return copies;
}

/** The picture of a JPEG file, decoded whole by djpeg: {width, height, rgb}. */
function decodeJpeg(file) {
  const ppm = execFileSync("djpeg", ["-pnm", file], { maxBuffer: 64 * 1024 * 1024 });
  const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(ppm.subarray(0, 40).toString("latin1"));
  assert.ok(header, "djpeg writes an RGB picture");
  const width = Number(header[1]);
  const height = Number(header[2]);
  const rgb = ppm.subarray(header[0].length);
  assert.equal(rgb.length, width * height * 3, "the whole picture decoded");
  return { width, height, rgb };
}

const $ = (app, selector) => app.driver.findElement(By.css(selector));

function read(app, script, ...args) {
  return app.driver.executeScript(script, ...args);
}

/** A real click, once the control is there and enabled. */
async function click(app, selector) {
  const element = await waitFor(async () => {
    const found = await app.driver.findElements(By.css(selector));
    return found.length > 0 && (await found[0].isEnabled()) && found[0];
  }, `${selector} to be enabled`);
  await element.click();
}

/** Presses `key`, with `modifier` held when given. */
async function press(app, key, modifier = null) {
  const actions = app.driver.actions({ async: true });
  if (modifier) actions.keyDown(modifier);
  actions.keyDown(key).keyUp(key);
  if (modifier) actions.keyUp(modifier);
  await actions.perform();
}

/** Picks an option of a select the way a user does: a click on the option. */
async function choose(app, selectId, value) {
  await click(app, `#${selectId} option[value="${value}"]`);
  const script = "return document.getElementById(arguments[0]).value === arguments[1];";
  await waitFor(() => app.driver.executeScript(script, selectId, String(value)), `${selectId} to read ${value}`);
}

/** The rows the shown list puts in the document, in its order. */
function listRows(app) {
  return read(app, `return [...document.querySelectorAll("#frame-list [data-path][data-status]")]
    .map((e) => ({ path: e.dataset.path, status: e.dataset.status }));`);
}

/** The count on the `bucket` list's button: stacked/ok frames for "lights", ok frames for "darks". */
function bucketCount(app, bucket) {
  return read(app, `return document.querySelector("#bucket-${bucket} .n").textContent;`);
}

/** Waits until no scan runs and the strip counts `count` frames. */
function waitForScanned(app, count) {
  return waitFor(() => read(app, `const strip = document.querySelector(".strip .stripl");
    return !document.getElementById("open-frames").disabled && strip !== null
      && strip.textContent.startsWith(arguments[0]);`, `frames: ${count} · `), `${count} frames scanned`, 30000);
}

/** Opens `paths` through the page's "Open…" control `control`, answering its dialog. */
async function openFrames(app, control, paths) {
  assert.deepEqual(await app.invoke("test_queue_open", { answer: paths }), { ok: null });
  await click(app, control);
}

/** The answers of `cmd` the page has got so far, oldest first. */
async function answers(app, cmd) {
  const reply = await app.invoke("test_calls");
  return reply.ok.filter((c) => c.cmd === cmd);
}

/**
 * Waits in the page, without polling, until the progress bar of `id` shows a frame done, so
 * that what follows lands early in the run. The bar may not be there yet.
 */
function waitForFirstDone(app, id) {
  return app.driver.executeAsyncScript(`const [id, done] = arguments;
    const started = () => Number(document.getElementById(id)?.dataset.done) >= 1;
    if (started()) return done();
    const watch = new MutationObserver(() => started() && (watch.disconnect(), done()));
    watch.observe(document.body, { subtree: true, attributes: true, childList: true });`, id);
}

function errorToast(app) {
  return read(app, `return document.querySelector(".toast[role=alert] span")?.textContent ?? null;`);
}

function infoToast(app) {
  return read(app, `return document.querySelector(".toast.info[role=status] span")?.textContent ?? null;`);
}

async function assertNoErrorToast(app) {
  assert.equal(await errorToast(app), null, "no error toast");
}

/**
 * One scenario in a program of its own. A failing one leaves its screenshot, the page's console
 * and the program's output beside the screenshots; every one must keep to the page's content
 * security policy and leave nothing running.
 */
async function scenario(name, body, { keepSession = false } = {}) {
  const app = await launch({ hooks: true, keepSession });
  let failed = false;
  try {
    await app.waitForPage();
    await body(app);
    assert.deepEqual(await app.policyRefusals(), [], "the page keeps to its content security policy");
    await app.screenshot(name);
  } catch (error) {
    failed = true;
    await app.saveFailure(name);
    throw error;
  } finally {
    const left = await app.close();
    if (!failed) assert.deepEqual(left, [], "nothing is left running");
  }
}

module.exports = {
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
  infoToast,
  listRows,
  openFrames,
  press,
  read,
  scenario,
  skygen,
  skygenSeries,
  waitForFirstDone,
  waitForScanned,
};
