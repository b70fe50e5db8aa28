// The page vocabulary the grid and time-lapse scenarios share: generated series, real clicks,
// the lists through the page's own Open controls, the toasts, and one program per scenario.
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

/** A skygen series of `frames` frames of `width` × `height` in `dir`; answers the paths in capture order. */
function skygenSeries(dir, { frames, width, height, seed = 1, extra = [] }) {
  const args = ["--out", dir, "--frames", String(frames), "--width", String(width), "--height", String(height),
    "--seed", String(seed), ...extra];
  execFileSync(skygenBinary, args, { stdio: ["ignore", "ignore", "inherit"] });
  const truth = JSON.parse(fs.readFileSync(path.join(dir, "truth.json"), "utf8"));
  const ordered = [...truth.frames].sort((a, b) => (a.taken_at < b.taken_at ? -1 : 1));
  return ordered.map((f) => path.join(dir, f.file));
}

const $ = (app, selector) => app.driver.findElement(By.css(selector));

function read(app, script, ...args) {
  return app.driver.executeScript(script, ...args);
}

/** Waits for the element of `selector` to be there and enabled; answers it. */
function enabled(app, selector) {
  return waitFor(async () => {
    const found = await app.driver.findElements(By.css(selector));
    return found.length > 0 && (await found[0].isEnabled()) && found[0];
  }, `${selector} to be enabled`);
}

/** A real click, once the control is there and enabled. */
async function click(app, selector) {
  await (await enabled(app, selector)).click();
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
 * and the program's output beside the screenshots; every one must leave nothing running.
 */
async function scenario(name, body) {
  const app = await launch({ hooks: true });
  let failed = false;
  try {
    await app.waitForPage();
    await body(app);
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
  choose,
  click,
  enabled,
  errorToast,
  infoToast,
  listRows,
  openFrames,
  read,
  scenario,
  skygenSeries,
  waitForScanned,
};
