// The time-lapse dialog in the real window: its options, the progress of an export, the
// "Video ready" toast and the file read back by ffprobe; a cumulative melting export; Stop;
// paths a video may not take; the window closed during an export.
// Only the save dialog's answer comes from the test hooks.
"use strict";

const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { launch, waitFor } = require("./lumivane.cjs");
const {
  assertNoErrorToast,
  choose,
  click,
  copiesOf,
  errorToast,
  infoToast,
  openFrames,
  read,
  scenario,
  skygenSeries,
  waitForFirstDone,
  waitForScanned,
} = require("./page.cjs");

const WIDTH = 1800;
const HEIGHT = 1200;
const NIGHT_FRAMES = 24;
// Copies of a few frames: an export long enough for a Stop to land in its middle.
const LONG_COPIES = 15;
const EXPORT_MS = 60000;

let work;
let night = [];
let long = [];

// ---------------------------------------------------------------- the video files

/** The streams of a video as ffprobe reads them, packets counted. */
function probe(file) {
  const out = execFileSync("ffprobe", ["-v", "error", "-count_packets", "-show_entries",
    "stream=codec_type,codec_name,width,height,nb_read_packets,r_frame_rate:format=duration",
    "-of", "json", file], { encoding: "utf8" });
  const info = JSON.parse(out);
  const video = info.streams.filter((s) => s.codec_type === "video");
  const audio = info.streams.filter((s) => s.codec_type === "audio");
  assert.equal(video.length, 1, `one video stream in ${file}`);
  return {
    codec: video[0].codec_name,
    size: [video[0].width, video[0].height],
    frames: Number(video[0].nb_read_packets),
    rate: video[0].r_frame_rate,
    audio: audio.map((s) => s.codec_name),
    duration: Number(info.format.duration),
  };
}

/** Checks an exported video: H.264 of `size` with `frames` frames at `fps`, and the silent track. */
function checkVideo(file, { size, frames, fps }) {
  assert.ok(fs.existsSync(file), `${file} is written`);
  const info = probe(file);
  assert.deepEqual([info.codec, info.size, info.frames, info.rate, info.audio],
    ["h264", size, frames, `${fps}/1`, ["aac"]], JSON.stringify(info));
  assert.ok(Math.abs(info.duration - frames / fps) < 0.15, `duration ${info.duration} of ${frames} at ${fps}`);
}

/** The mean level of every frame of a video, decoded small and grey by ffmpeg. */
function frameMeans(file) {
  const side = 32;
  const raw = execFileSync("ffmpeg", ["-v", "error", "-i", file, "-vf", `scale=${side}:${side},format=gray`,
    "-f", "rawvideo", "-"], { maxBuffer: 64 * 1024 * 1024 });
  const means = [];
  for (let at = 0; at + side * side <= raw.length; at += side * side) {
    let sum = 0;
    for (let i = at; i < at + side * side; i++) sum += raw[i];
    means.push(sum / (side * side));
  }
  return means;
}

// ---------------------------------------------------------------- the dialog

/** The dialog as the page shows it, or null while it is closed. */
function dialog(app) {
  return read(app, `const box = document.getElementById("timelapse-dialog");
    if (!box) return null;
    const $ = (s) => document.querySelector(s);
    const text = (s) => $(s)?.textContent ?? null;
    const check = (id) => ({ on: $("#" + id).checked, disabled: $("#" + id).disabled });
    const progress = $("#video-progress");
    return {
      exporting: box.dataset.exporting,
      heading: text("#timelapse-title"), about: text("#timelapse-about"),
      cumulative: check("video-cumulative"), melt: check("video-melt"), reverse: check("video-reverse"),
      fps: Number($("#video-fps").value), fpsLabel: $("#video-fps").previousElementSibling.textContent,
      bitrate: Number($("#video-bitrate").value),
      bitrateLabel: $("#video-bitrate").previousElementSibling.textContent,
      size: $("#video-size").value, sizes: [...$("#video-size").options].map((o) => o.textContent),
      meta: text("#video-meta"),
      buttons: [...box.querySelectorAll(".videoactions button")].map((b) => b.id),
      progress: progress && { done: Number(progress.dataset.done), total: Number(progress.dataset.total),
                              phase: progress.dataset.phase, status: text("#video-status") },
    };`);
}

/** Opens the dialog with the Timelapse button; answers it once the frame sizes are known. */
async function openDialog(app) {
  await click(app, "#timelapse-open");
  return waitFor(async () => {
    const d = await dialog(app);
    return d && d.sizes.every((s) => !s.endsWith("px")) && d;
  }, "the dialog with its frame sizes");
}

/** A slider's new value, as a drag that ends there: input, then change. */
async function slide(app, id, value) {
  await read(app, `const s = document.getElementById(arguments[0]);
    s.value = String(arguments[1]);
    s.dispatchEvent(new Event("input", { bubbles: true }));
    s.dispatchEvent(new Event("change", { bubbles: true }));`, id, value);
}

async function waitForDialog(app, what, predicate) {
  return waitFor(async () => {
    const d = await dialog(app);
    return d && predicate(d) && d;
  }, what);
}

// Writes down every message of the exports' channels and every progress the dialog shows,
// so that short-lived ones are seen too.
const VIDEO_RECORDER = `
  const rec = (window.__e2eVideo = { messages: [], shown: [] });
  const deliver = window.__lmv_deliver;
  window.__lmv_deliver = (batch) => {
    for (const item of Array.isArray(batch) ? batch : []) {
      const type = item?.message?.type;
      if (typeof type === "string" && type.startsWith("video")) rec.messages.push(item.message);
    }
    return deliver(batch);
  };
  const look = () => {
    const p = document.getElementById("video-progress");
    if (!p) return;
    const seen = { done: Number(p.dataset.done), total: Number(p.dataset.total), phase: p.dataset.phase,
                   status: document.getElementById("video-status").textContent };
    const last = rec.shown[rec.shown.length - 1];
    if (!last || JSON.stringify(last) !== JSON.stringify(seen)) rec.shown.push(seen);
  };
  new MutationObserver(look).observe(document.body,
    { subtree: true, childList: true, attributes: true, characterData: true });`;

const TERMINAL = ["videoDone", "videoCancelled", "videoFailed"];

function recorded(app) {
  return read(app, "return window.__e2eVideo;");
}

/** Waits for the `count`-th export's last message; answers it. */
async function waitForEnd(app, count = 1) {
  const rec = await waitFor(async () => {
    const r = await recorded(app);
    return r.messages.filter((m) => TERMINAL.includes(m.type)).length >= count && r;
  }, "the export's end", EXPORT_MS);
  return rec.messages.filter((m) => TERMINAL.includes(m.type))[count - 1];
}

/** Save in the dialog, answering the save dialog with `target` (it adds ".mp4"). */
async function save(app, target) {
  await app.invoke("test_queue_save", { answer: { path: target, filter: 0 } });
  await click(app, "#video-save");
  return `${target}.mp4`;
}

/** The temporaries of unfinished videos in `dir`: hidden names of the program's own. */
function temporaries(dir) {
  return fs.readdirSync(dir).filter((name) => name.startsWith(".lumivane-"));
}

/** Waits for the info toast of a finished video (the scan's own toast may stand before it). */
function readyToast(app) {
  return waitFor(async () => {
    const toast = await infoToast(app);
    return toast?.startsWith("Video ready: ") && toast;
  }, "the Video ready toast");
}

// ---------------------------------------------------------------- scenarios

describe("the time-lapse dialog", () => {
  before(() => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), "lumivane-e2e-video-"));
    night = skygenSeries(path.join(work, "night"), { frames: NIGHT_FRAMES, width: WIDTH, height: HEIGHT, seed: 9 });
    const few = skygenSeries(path.join(work, "few"), { frames: 8, width: WIDTH, height: HEIGHT, seed: 5 });
    long = copiesOf(few, path.join(work, "long"), LONG_COPIES);
  });
  after(() => {
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test("a plain video: frame rate and bitrate, progress, the Video ready toast, H.264 with every frame", () =>
    scenario("timelapse-plain", async (app) => {
      await openFrames(app, "#open-images", night);
      await waitForScanned(app, NIGHT_FRAMES);
      const opened = await openDialog(app);
      assert.deepEqual(opened, {
        exporting: "false",
        heading: "Timelapse",
        about: `A video from ${NIGHT_FRAMES} frames of the series, in capture order`,
        cumulative: { on: false, disabled: false },
        melt: { on: false, disabled: true },
        reverse: { on: false, disabled: false },
        fps: 24,
        fpsLabel: "Frames per second: 24",
        // 1800 × 1200 × 24 × 0.24 bits: 12.4 Mbit/s.
        bitrate: 12,
        bitrateLabel: "Bitrate: 12 Mbit/s",
        size: "1920",
        // Never enlarged; the smallest edge made even.
        // 3840 and 1920 both give the series' own size: one row names it.
        sizes: ["1800×1200", "1280×852"],
        meta: "Duration: 1.0 s · size ≈ 1 MB",
        buttons: ["video-close", "video-save"],
        progress: null,
      });

      // The frame rate's release sets the bitrate for it; the bitrate alone changes nothing else.
      await slide(app, "video-fps", 12);
      await waitForDialog(app, "the bitrate for 12 fps", (d) =>
        d.fpsLabel === "Frames per second: 12" && d.bitrate === 6 && d.meta === "Duration: 2.0 s · size ≈ 1 MB");
      await slide(app, "video-bitrate", 20);
      const set = await waitForDialog(app, "20 Mbit/s", (d) => d.bitrateLabel === "Bitrate: 20 Mbit/s");
      assert.deepEqual([set.fps, set.meta], [12, "Duration: 2.0 s · size ≈ 5 MB"]);

      await read(app, VIDEO_RECORDER);
      const file = await save(app, path.join(work, "plain"));
      const end = await waitForEnd(app);
      assert.deepEqual(end, { type: "videoDone", path: file, frames: NIGHT_FRAMES });
      assert.equal(await readyToast(app),
        `Video ready: ${NIGHT_FRAMES} frames · ${file}`);
      await waitFor(async () => (await dialog(app)) === null, "the dialog to close");

      const { shown } = await recorded(app);
      assert.ok(shown.length > 0, "the progress was shown");
      assert.ok(shown.every((s) => s.total === NIGHT_FRAMES && s.phase === "frames"), JSON.stringify(shown));
      const counting = /^Frame: (\d+)\/24 \((\d+)%\) · /;
      const counted = shown.filter((s) => counting.test(s.status));
      assert.ok(counted.length > 0, `progress lines: ${shown.map((s) => s.status)}`);
      for (const s of counted) {
        const [, done, pct] = counting.exec(s.status).map(Number);
        assert.deepEqual([done, pct], [s.done, Math.round((100 * s.done) / NIGHT_FRAMES)], s.status);
      }
      checkVideo(file, { size: [WIDTH, HEIGHT], frames: NIGHT_FRAMES, fps: 12 });
      await assertNoErrorToast(app);
    }));

  test("a cumulative melting video at 1280: the finished stack first, fading back to one frame", () =>
    scenario("timelapse-melt", async (app) => {
      await openFrames(app, "#open-images", night);
      await waitForScanned(app, NIGHT_FRAMES);
      await openDialog(app);
      await click(app, "#video-cumulative");
      await waitForDialog(app, "Melting trails enabled", (d) => d.cumulative.on && !d.melt.disabled);
      await click(app, "#video-melt");
      await choose(app, "video-size", 1280);
      // 1280 × 852 × 24 × 0.24 bits: 6.3 Mbit/s.
      const set = await waitForDialog(app, "the bitrate for 1280", (d) => d.melt.on && d.bitrate === 6);
      assert.deepEqual([set.size, set.meta], ["1280", "Duration: 1.0 s · size ≈ 1 MB"]);

      await read(app, VIDEO_RECORDER);
      const file = await save(app, path.join(work, "melt"));
      const end = await waitForEnd(app);
      assert.deepEqual(end, { type: "videoDone", path: file, frames: NIGHT_FRAMES });
      assert.equal(await readyToast(app),
        `Video ready: ${NIGHT_FRAMES} frames · ${file}`);
      const { shown, messages } = await recorded(app);
      const phases = [...new Set(messages.filter((m) => m.type === "videoProgress").map((m) => m.phase))];
      assert.deepEqual(phases, ["frames", "melt"], "the states are stored, then played back");
      assert.ok(shown.some((s) => s.phase === "melt" && /^Backwards: \d+\/24 \(\d+%\) · /.test(s.status)),
        `progress lines: ${shown.map((s) => s.status)}`);

      checkVideo(file, { size: [1280, 852], frames: NIGHT_FRAMES, fps: 24 });
      // Lighten only ever adds light, so the melting video only ever loses it.
      const means = frameMeans(file);
      assert.equal(means.length, NIGHT_FRAMES);
      assert.ok(means[0] > means.at(-1) + 1, `levels ${means.map((m) => m.toFixed(1))}`);
      for (let i = 1; i < means.length; i++) {
        assert.ok(means[i] <= means[i - 1] + 0.5, `levels ${means.map((m) => m.toFixed(1))}`);
      }
      await assertNoErrorToast(app);
    }));

  test("Stop: a melting export leaves no file; a stopped plain one keeps the frames it wrote", () =>
    scenario("timelapse-stop", async (app) => {
      await openFrames(app, "#open-images", long);
      await waitForScanned(app, long.length);
      await openDialog(app);
      await click(app, "#video-cumulative");
      await click(app, "#video-melt");
      await waitForDialog(app, "Melting trails on", (d) => d.melt.on);

      await read(app, VIDEO_RECORDER);
      const melted = await save(app, path.join(work, "stopped-melt"));
      await waitForFirstDone(app, "video-progress");
      const running = await dialog(app);
      assert.deepEqual([running.exporting, running.buttons], ["true", ["video-stop"]]);
      const locked = [running.cumulative, running.melt, running.reverse].map((c) => c.disabled);
      assert.deepEqual(locked, [true, true, true], "the switches are locked while exporting");
      await click(app, "#video-stop");
      // The dialog is idle at once and stays open.
      const idle = await waitForDialog(app, "the dialog idle", (d) => d.exporting === "false");
      assert.deepEqual([idle.buttons, idle.progress], [["video-close", "video-save"], null]);
      assert.deepEqual(await waitForEnd(app), { type: "videoCancelled" });
      assert.equal(fs.existsSync(melted), false, `${melted} is not left behind`);
      assert.equal(fs.existsSync(melted.replace(/\.mp4$/, ".avi")), false);
      assert.deepEqual((await dialog(app)).buttons, ["video-close", "video-save"]);
      assert.ok(!((await infoToast(app)) ?? "").startsWith("Video ready"), "no Video ready toast");
      await app.screenshot("timelapse-stop-idle");

      // A plain export stopped in its middle finishes the video with what it has written.
      await click(app, "#video-cumulative");
      await waitForDialog(app, "Cumulative off", (d) => !d.cumulative.on && d.melt.disabled);
      const plain = await save(app, path.join(work, "stopped-plain"));
      await waitForFirstDone(app, "video-progress");
      await click(app, "#video-stop");
      await waitForDialog(app, "the dialog idle", (d) => d.exporting === "false");
      const end = await waitForEnd(app, 2);
      assert.equal(end.type, "videoDone", JSON.stringify(end));
      assert.equal(end.path, plain);
      assert.ok(end.frames >= 1 && end.frames < long.length, `stopped after ${end.frames} frames`);
      assert.equal(await readyToast(app),
        `Video ready: ${end.frames} frames · ${plain}`);
      await waitFor(async () => (await dialog(app)) === null, "the dialog to close");
      checkVideo(plain, { size: [WIDTH, HEIGHT], frames: end.frames, fps: 24 });
      await assertNoErrorToast(app);
    }));

  test("a folder, a pipe and one of its own photos are refused, and stay as they were", () =>
    scenario("timelapse-refusals", async (app) => {
      const photos = night.slice(0, 4);
      await openFrames(app, "#open-images", photos);
      await waitForScanned(app, photos.length);
      const folder = path.join(work, "clip.mp4");
      fs.mkdirSync(folder);
      const pipe = path.join(work, "pipe.mp4");
      execFileSync("mkfifo", [pipe]);
      const photo = photos[2];
      const before = fs.readFileSync(photo);
      await openDialog(app);
      await read(app, VIDEO_RECORDER);
      const cases = [
        [folder, `not a regular file: ${folder}`],
        [pipe, `not a regular file: ${pipe}`],
        [photo, `output is one of the inputs: ${photo}`],
      ];
      for (const [i, [target, message]] of cases.entries()) {
        // The name has its extension already, so the dialog keeps it as it is.
        await app.invoke("test_queue_save", { answer: { path: target, filter: 0 } });
        await click(app, "#video-save");
        assert.deepEqual(await waitForEnd(app, i + 1), { type: "videoFailed", message });
        await waitFor(async () => (await errorToast(app)) === `Error: timelapse: ${message}`, "the error toast");
        await waitForDialog(app, "the dialog idle", (d) => d.exporting === "false");
      }
      assert.ok(fs.statSync(folder).isDirectory(), "the folder stays");
      assert.deepEqual(fs.readdirSync(folder), []);
      assert.ok(fs.statSync(pipe).isFIFO(), "the pipe stays");
      assert.deepEqual(fs.readFileSync(photo), before, "the photo is untouched");
      assert.deepEqual(temporaries(work), []);
      assert.equal(fs.existsSync(path.join(work, "clip.avi")), false);
    }));

  test("closing the window during a video leaves the file that was there and no temporary", async () => {
    const target = path.join(work, "closed.mp4");
    const earlier = Buffer.from("an earlier video under the same name");
    fs.writeFileSync(target, earlier);
    const app = await launch({ hooks: true });
    try {
      await app.waitForPage();
      await openFrames(app, "#open-images", long);
      await waitForScanned(app, long.length);
      await openDialog(app);
      await app.invoke("test_queue_save", { answer: { path: target, filter: 0 } });
      await click(app, "#video-save");
      // The first group is written while the second renders: the video is open by then.
      await waitForDialog(app, "the second group", (d) => d.progress && d.progress.done > 4);
      // The video being written has no name in the folder until it is whole.
      assert.deepEqual(temporaries(work), []);
      assert.deepEqual(fs.readFileSync(target), earlier);
    } catch (error) {
      await app.saveFailure("timelapse-close");
      throw error;
    }
    assert.deepEqual(await app.close(), [], "nothing is left running");
    assert.deepEqual(fs.readFileSync(target), earlier);
    assert.deepEqual(temporaries(work), []);
  });
});
