// The bridge stays responsive while the back end works: image exports of every format, one
// after another through the page's Save button, while the page keeps calling a cheap command.
// Exports, thumbnails and preview renders run off the main thread, so no answer may wait for
// them; a stall here once held answers back for minutes.
"use strict";

const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { waitFor } = require("./lumivane.cjs");
const {
  answers,
  assertNoErrorToast,
  choose,
  click,
  openFrames,
  read,
  scenario,
  skygenSeries,
  waitForScanned,
} = require("./page.cjs");

const WIDTH = 2400;
const HEIGHT = 1600;
const FRAMES = 6;
const ROUNDS = 10;
// Far above what a call answered on the main thread takes: only a stall gets near it.
const ANSWER_BOUND_MS = 500;
const EXPORT_MS = 60000;

// Each format with its extension and the first bytes of its files.
const FORMATS = [
  { format: "jpeg", extension: "jpg", magic: [0xff, 0xd8, 0xff] },
  { format: "png", extension: "png", magic: [0x89, 0x50, 0x4e, 0x47] },
  { format: "tiff", extension: "tiff", magic: [0x49, 0x49, 0x2a, 0x00] },
  { format: "psd", extension: "psd", magic: [0x38, 0x42, 0x50, 0x53] },
];

// Calls video_container (answered on the main thread) one after another with a short pause,
// and keeps the longest wait: a finished call's, or the one still open when it is read.
const PINGER = `
  const ping = (window.__e2ePing = { sent: 0, answered: 0, worst: 0, pendingSince: null, wrong: [],
                                     stopped: false });
  const once = () => {
    if (ping.stopped) return;
    const start = performance.now();
    ping.pendingSince = start;
    ping.sent += 1;
    window.webkit.messageHandlers.ipc.postMessage({ cmd: "video_container", args: {} }).then(
      (reply) => { if (reply !== '{"ok":"mp4"}') ping.wrong.push(String(reply)); },
      (error) => ping.wrong.push(String(error)),
    ).finally(() => {
      ping.worst = Math.max(ping.worst, performance.now() - start);
      ping.pendingSince = null;
      ping.answered += 1;
      setTimeout(once, 20);
    });
  };
  once();`;

/** The pinger's account; a call still open counts with its wait so far. */
function pings(app) {
  return read(app, `const p = window.__e2ePing;
    const open = p.pendingSince === null ? 0 : performance.now() - p.pendingSince;
    return { sent: p.sent, answered: p.answered, worst: Math.max(p.worst, open), wrong: p.wrong };`);
}

/** Exports the shown result through Save into `target` (the dialog adds the extension). */
async function exportOnce(app, target) {
  const before = (await answers(app, "export_image")).length;
  await app.invoke("test_queue_save", { answer: { path: target, filter: 0 } });
  await click(app, "#export-save");
  const got = await waitFor(async () => {
    const all = await answers(app, "export_image");
    return all.length > before && all;
  }, "the export's answer", EXPORT_MS);
  const reply = got[before];
  assert.equal(reply.ok, true, reply.reply);
  await waitFor(() => read(app, `const b = document.getElementById("export-save");
    return !b.disabled && b.textContent === "Save";`), "the Save button back");
}

let work;
let frames = [];

describe("a responsive bridge", () => {
  before(() => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), "lumivane-e2e-busy-"));
    frames = skygenSeries(path.join(work, "night"), { frames: FRAMES, width: WIDTH, height: HEIGHT, seed: 3 });
  });
  after(() => {
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test("a cheap call is answered at once while every format is exported ten times", () =>
    scenario("responsive-exports", async (app) => {
      await openFrames(app, "#open-images", frames);
      await waitForScanned(app, FRAMES);
      await choose(app, "stack-mode", "lighten");
      await click(app, "#stack-go");
      await waitFor(() => read(app, `const p = document.querySelector("#run-progress");
        return p && p.dataset.running === "false" && p.dataset.ready === "true";`), "the run's result", EXPORT_MS);

      await read(app, PINGER);
      const out = path.join(work, "out");
      fs.mkdirSync(out);
      for (const { format, extension, magic } of FORMATS) {
        await choose(app, "export-format", format);
        for (let round = 0; round < ROUNDS; round++) {
          const target = path.join(out, `${format}-${round}`);
          await exportOnce(app, target);
          const head = [...fs.readFileSync(`${target}.${extension}`).subarray(0, magic.length)];
          assert.deepEqual(head, magic, `${target}.${extension} is a ${format} file`);
          const seen = await pings(app);
          assert.ok(seen.worst < ANSWER_BOUND_MS,
            `${format} export ${round + 1}: a call waited ${Math.round(seen.worst)} ms`);
        }
      }
      await read(app, "window.__e2ePing.stopped = true;");
      const seen = await pings(app);
      assert.deepEqual(seen.wrong, [], "every call got its answer");
      // Every export took several turns of the pinger.
      assert.ok(seen.answered > FORMATS.length * ROUNDS, `${seen.answered} calls answered`);
      await assertNoErrorToast(app);
    }));
});
