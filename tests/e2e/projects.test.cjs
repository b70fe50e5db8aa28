// Projects, the autosave and the About box in the real window: a project saved through the
// save dialog and opened again from the recent list after a restart, the session of a killed
// program offered back at start-up, and the About box's version and links. Only the dialogs'
// answers come from the test hooks, and the browser launch is recorded instead of made.
"use strict";

const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { Key } = require("selenium-webdriver");
const { launch, sessionFile, waitFor } = require("./lumivane.cjs");
const { answers, assertNoErrorToast, click, choose, errorToast, listRows, openFrames, press, read, scenario, skygen,
  byCaptureTime } = require("./page.cjs");

const VERSION = require("../../frontend/package.json").version;
const WEBSITE_URL = "https://lumivane.app/";
const FRAMES = 5;
const DARKS = 2;

let work;
const night = { lights: [], darks: [] };

async function waitForRows(app, count) {
  return waitFor(async () => {
    const rows = await listRows(app);
    const scanning = await read(app, `return document.getElementById("open-frames")?.disabled ?? true;`);
    return !scanning && rows.length === count && rows;
  }, `${count} rows in the list`, 30000);
}

async function showBucket(app, bucket, count) {
  await click(app, `#bucket-${bucket}`);
  await waitFor(() => read(app, `return document.getElementById(arguments[0]).classList.contains("on");`,
    `bucket-${bucket}`), `the ${bucket} list`);
  return count === 0 ? [] : waitForRows(app, count);
}

async function waitForAnswer(app, cmd, count) {
  const [reply] = (await waitFor(async () => {
    const got = await answers(app, cmd);
    return got.length >= count && got;
  }, `${count} answers of ${cmd}`, 60000)).slice(count - 1);
  assert.equal(reply.ok, true, reply.reply);
  return reply;
}

/** What the project holds as the page shows it: both lists, the exclusions and the mode. */
async function shownState(app) {
  const lights = await showBucket(app, "lights", FRAMES);
  const excluded = await read(app, `return [...document.querySelectorAll("#frame-list [data-path]")]
    .filter((e) => e.querySelector(".pickbox") && !e.querySelector(".pickbox").checked)
    .map((e) => e.dataset.path);`);
  const darks = await showBucket(app, "darks", DARKS);
  await showBucket(app, "lights", FRAMES);
  const mode = await read(app, `return document.getElementById("stack-mode").value;`);
  return { lights, darks, excluded, mode };
}

/** Stacks what is open and exports the result as a JPEG to `target`; answers its bytes. */
async function stackAndExport(app, target) {
  const before = (await answers(app, "export_image")).length;
  await click(app, "#stack-go");
  await waitFor(() => read(app, `const p = document.querySelector("#run-progress");
    return p && p.dataset.running === "false" && p.dataset.ready === "true";`), "the run's result", 60000);
  await app.invoke("test_queue_save", { answer: { path: target, filter: 0 } });
  await click(app, "#export-save");
  await waitForAnswer(app, "export_image", before + 1);
  return fs.readFileSync(target);
}

async function openNight(app) {
  await openFrames(app, "#open-images", night.lights);
  await waitForRows(app, FRAMES);
  await showBucket(app, "darks", 0);
  await openFrames(app, "#open-frames", night.darks);
  await waitForRows(app, DARKS);
  await showBucket(app, "lights", FRAMES);
}

describe("projects and the autosave", () => {
  before(() => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), "lumivane-e2e-projects-"));
    const dir = path.join(work, "night");
    const truth = skygen(dir, ["--width", "480", "--height", "320", "--frames", String(FRAMES),
      "--darks", String(DARKS), "--seed", "23"]);
    night.lights = byCaptureTime(truth.frames).map((f) => path.join(dir, f.file));
    night.darks = byCaptureTime(truth.darks).map((f) => path.join(dir, f.file));
  });
  after(() => {
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test("a saved project opens again from the recent list after a restart, the same in every part", async () => {
    const project = path.join(work, "night.lmv");
    let saved;
    let firstImage;
    await scenario("project-save", async (app) => {
      await openNight(app);
      const excluded = night.lights[1];
      await click(app, `#frame-list [data-path="${excluded}"] .pickbox`);
      await choose(app, "stack-mode", "average");
      saved = await shownState(app);
      assert.deepEqual(saved.excluded, [excluded]);

      await app.invoke("test_queue_save", { answer: { path: project, filter: 0 } });
      await click(app, "#project-save");
      await waitForAnswer(app, "write_project", 1);
      const doc = JSON.parse(fs.readFileSync(project, "utf8"));
      assert.deepEqual([doc.lights, doc.darks, doc.excluded, doc.mode],
        [night.lights, night.darks, [excluded], "average"]);
      firstImage = await stackAndExport(app, path.join(work, "first.jpg"));
      await assertNoErrorToast(app);
    });

    await scenario("project-reopen", async (app) => {
      // A fresh page with nothing open: the project comes back from the recent list only.
      assert.deepEqual(await listRows(app), []);
      const recent = await waitFor(() => read(app, `return [...document.querySelectorAll(".recents .recbtn")]
        .map((b) => [b.textContent, b.title]);`).then((rows) => rows.length > 0 && rows), "the recent list");
      assert.deepEqual(recent, [["night.lmv", project]]);
      await click(app, ".recents .recbtn");
      await waitForRows(app, FRAMES);
      assert.deepEqual(await shownState(app), saved);
      const again = await stackAndExport(app, path.join(work, "again.jpg"));
      assert.ok(again.equals(firstImage), "the reopened project stacks to the same image");
      await assertNoErrorToast(app);
    }, { keepSession: true });
  });

  test("the session of a killed program is offered back; Restore brings it, Forget deletes it", async () => {
    const app = await launch({ hooks: true });
    try {
      await app.waitForPage();
      await openFrames(app, "#open-images", night.lights);
      await waitForRows(app, FRAMES);
      await choose(app, "stack-mode", "comet");
      await waitFor(() => {
        try {
          return JSON.parse(fs.readFileSync(sessionFile(), "utf8")).mode === "comet";
        } catch {
          return false;
        }
      }, "the autosave of the comet mode", 15000);
      // Quit without saving: nothing of the page's own gets to run.
      process.kill(app.pid(), "SIGKILL");
    } finally {
      try {
        await app.close();
      } catch {}
    }

    await scenario("session-restore", async (app) => {
      const title = await waitFor(() => read(app,
        `return document.getElementById("session-restore")?.title ?? null;`), "the Restore row");
      assert.match(title, new RegExp(`frames: ${FRAMES}$`));
      assert.deepEqual(await listRows(app), [], "nothing opens by itself");
      // The option group applies without asking.
      assert.equal(await read(app, `return document.getElementById("stack-mode").value;`), "comet");
      await click(app, "#session-restore");
      const rows = await waitForRows(app, FRAMES);
      assert.deepEqual(rows.map((r) => r.path), night.lights);
      assert.equal(await read(app, `return document.getElementById("session-row");`), null);
    }, { keepSession: true });

    await scenario("session-forget", async (app) => {
      await waitFor(() => read(app, `return document.getElementById("session-forget") !== null;`), "the Restore row");
      await click(app, "#session-forget");
      await waitFor(() => read(app, `return document.getElementById("session-row") === null;`), "the row to go");
      assert.equal(fs.existsSync(sessionFile()), false, "the autosave is deleted");
    }, { keepSession: true });
  });

  test("the About box shows the version, opens the website and closes with Escape", () =>
    scenario("about", async (app) => {
      await click(app, "#about");
      const version = await waitFor(() => read(app,
        `return document.getElementById("about-version")?.textContent ?? null;`), "the version line");
      assert.equal(version, `version ${VERSION}`);
      await click(app, "#about-site");
      await waitFor(async () => (await app.invoke("test_launches")).ok.length > 0, "the launch");
      assert.deepEqual(await app.invoke("test_launches"), { ok: [WEBSITE_URL] });
      assert.notEqual(await read(app, `return document.getElementById("about-dialog");`), null, "it stays open");

      // Without a browser the failure shows over the dim layer, where it can be read.
      const failure = "no web browser can be started: Operation not supported";
      await app.invoke("test_refuse_next", { cmd: "open_external", text: failure });
      await click(app, "#about-site");
      await waitFor(async () => (await errorToast(app)) === `Error: open: ${failure}`, "the error toast");
      assert.equal(await read(app, `const t = document.querySelector(".toast[role=alert]").getBoundingClientRect();
        const top = document.elementFromPoint(t.left + t.width / 2, t.top + t.height / 2);
        return top !== null && top.closest(".toast") !== null;`), true, "the toast is not beneath the dialog's dim layer");
      await click(app, ".toast[role=alert] .x");
      await press(app, Key.ESCAPE);
      await waitFor(() => read(app, `return document.getElementById("about-dialog") === null;`), "the box to close");
      await assertNoErrorToast(app);
    }));
});
