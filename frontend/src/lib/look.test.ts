import { beforeEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import type { FakeTransport } from "./bridge";
import { frames } from "./frames.svelte";
import { evText, installLookReaction, look, signedText } from "./look.svelte";
import { page } from "./page.svelte";
import { view } from "./preview.svelte";
import { result } from "./result.svelte";
import { run } from "./run.svelte";
import { deferred, effectRoot, finishedResult, freshPage, okRow, settle } from "../testing.svelte";

let fake: FakeTransport;

beforeEach(() => {
  fake = freshPage({ set_look: () => 0, render_full_preview: () => 1 });
});

/** A finished 4000 × 2000 raw result of job 7. */
function finishedRaw(): void {
  frames.lights = [okRow("/n/a.CR2", { kind: "Raw" })];
  result.hasRaw = true;
  finishedResult();
}

describe("texts of the sliders", () => {
  it.each([
    [0, "en", "0 EV"],
    [0.04, "en", "0 EV"],
    [-0.04, "de", "0 EV"],
    [1.5, "en", "+1.5 EV"],
    [0.30000000000000004, "en", "+0.3 EV"],
    [-0.3, "de", "\u22120,3 EV"],
    [3, "ru", "+3,0 EV"],
    [-2, "es", "\u22122,0 EV"],
  ])("exposure %s in %s reads %s", (v, locale, text) => {
    expect(evText(v, locale)).toBe(text);
  });

  it.each([
    [25, "+25"],
    [0, "0"],
    [-40, "-40"],
  ])("warmth %s reads %s", (v, text) => {
    expect(signedText(v)).toBe(text);
  });
});

describe("the look as sent", () => {
  it.each([
    ["a raw series before any run", "Raw", null, false, { exposureEv: 1.5, contrast: 0.4, warmth: -0.25, tint: 0.05 }],
    ["a JPEG series before any run", "Jpeg", null, false, { exposureEv: 0, contrast: 0, warmth: 0, tint: 0 }],
    // While a run's outcome is shown, the run's raw-ness counts, not the list's.
    ["a raw run over a list that is JPEG now", "Jpeg", true, true, { exposureEv: 1.5, contrast: 0.4, warmth: -0.25, tint: 0.05 }],
    ["a JPEG run over a list that is raw now", "Raw", false, true, { exposureEv: 0, contrast: 0, warmth: 0, tint: 0 }],
  ] as const)("%s", (_name, kind, runHasRaw, shown, sent) => {
    frames.lights = [okRow("/n/a", { kind })];
    result.hasRaw = runHasRaw;
    if (shown) run.outcome = { cancelled: false, stacked: 1, skipped: 0, width: 1, height: 1, total: 1 };
    Object.assign(look, { ev: 1.5, contrast: 40, warmth: -25, tint: 5 });
    expect(look.lookAsSent()).toEqual(sent);
  });

  it("goes out once after the first render and again on every change, coalesced while a call is out", async () => {
    frames.lights = [okRow("/n/a.CR2", { kind: "Raw" })];
    const answers = [deferred<number>(), deferred<number>()];
    let n = 0;
    fake.on("set_look", () => answers[n++]?.promise ?? 0);
    const stop = effectRoot(() => installLookReaction());
    flushSync();
    expect(fake.calls.map((c) => c.args)).toEqual([{ job: null, exposureEv: 0, contrast: 0, warmth: 0, tint: 0 }]);
    look.ev = 0.5;
    flushSync();
    look.ev = 1;
    flushSync();
    expect(fake.calls).toHaveLength(1);
    answers[0].resolve(0);
    await settle(1);
    // One more call, with the values of that moment.
    expect(fake.calls.map((c) => c.args.exposureEv)).toEqual([0, 1]);
    answers[1].resolve(0);
    await settle(1);
    // The list losing its raw frame turns the look neutral.
    frames.lights = [okRow("/n/a.jpg")];
    flushSync();
    await settle(1);
    expect(fake.calls.at(-1)!.args).toEqual({ job: null, exposureEv: 0, contrast: 0, warmth: 0, tint: 0 });
    stop();
  });

  it("shows the developed preview of the current job, and renews the full one only while zoomed in", async () => {
    finishedRaw();
    view.fullPreviewUrl = "preview://localhost/7?full=1&v=1";
    fake.on("set_look", () => 5);
    await look.sendLook();
    expect([view.previewUrl, view.fullPreviewUrl]).toEqual(["preview://localhost/7?v=look-5", null]);
    view.zoom = { scale: 2, x: 0, y: 0 };
    fake.on("set_look", () => 6);
    await look.sendLook();
    await settle(1);
    expect(view.previewUrl).toBe("preview://localhost/7?v=look-6");
    expect(fake.commands().at(-1)).toBe("render_full_preview");
    expect(view.fullPreviewUrl).toBe("preview://localhost/7?full=1&v=1");
  });

  it("stands for the run's preview it was made from: a refused start brings it back, a newer preview replaces it", async () => {
    finishedRaw();
    fake.on("set_look", () => 5);
    await look.sendLook();
    const refusal = deferred<number>();
    fake.on("start_stack", () => refusal.promise);
    const start = run.startRun();
    expect(view.previewUrl).toBeNull();
    refusal.reject("busy");
    await start;
    expect(view.previewUrl).toBe("preview://localhost/7?v=look-5");
    fake.on("resume_stack", () => null);
    await run.resumeRun();
    fake.emit(fake.calls.find((c) => c.cmd === "resume_stack")!.args.onEvent, { type: "previewReady", version: 9 });
    expect(view.previewUrl).toBe("preview://localhost/7?v=9");
  });

  it.each([
    ["0 (no result yet)", () => 0],
    ["a refusal", () => Promise.reject("task failed")],
  ])("leaves the preview alone on %s", async (_name, answer) => {
    finishedRaw();
    fake.on("set_look", answer);
    await look.sendLook();
    expect([view.previewUrl, page.errorToast]).toEqual(["preview://localhost/7?v=final-1", null]);
  });

  it("drops an answer for a job that is no longer current", async () => {
    finishedRaw();
    const answer = deferred<number>();
    fake.on("set_look", () => answer.promise);
    const sent = look.sendLook();
    result.attach(8);
    answer.resolve(4);
    await sent;
    expect(view.previewUrl).toBe("preview://localhost/7?v=final-1");
  });
});

describe("export", () => {
  it.each([
    ["jpeg", 16, 80, "jpg", { format: "jpeg", quality: 80 }],
    ["png", 16, 80, "png", { format: "png", depth: 16 }],
    ["tiff", 8, 93, "tiff", { format: "tiff", depth: 8 }],
    ["psd", 16, 93, "psd", { format: "psd", depth: 16 }],
  ] as const)("%s (depth %s, quality %s) asks for *.%s and sends %j", async (format, depth, quality, ext, argument) => {
    finishedRaw();
    Object.assign(look, { exportFormat: format, exportDepth: depth, quality });
    fake.on("plugin:dialog|save", () => `/out/night.${ext}`);
    fake.on("export_image", () => null);
    await look.saveImage();
    const [dialog, exported] = fake.calls;
    expect(dialog.args.options).toEqual({
      defaultPath: expect.stringMatching(new RegExp(`^lumivane_\\d{8}_\\d{4}\\.${ext}$`)),
      filters: [{ name: format.toUpperCase(), extensions: [ext] }],
    });
    expect(exported).toEqual({ cmd: "export_image", args: { job: 7, path: `/out/night.${ext}`, format: argument } });
    expect(look.exportRunning).toBe(false);
  });

  it("is busy while the file is written, and shows a refusal under export:", async () => {
    finishedRaw();
    fake.on("plugin:dialog|save", () => "/out/x.png");
    const answer = deferred<null>();
    fake.on("export_image", () => answer.promise);
    const saving = look.saveImage();
    await settle(1);
    expect(look.exportRunning).toBe(true);
    answer.reject("unsupported bit depth: 12");
    await saving;
    expect([look.exportRunning, page.errorToast]).toEqual([false, "export: unsupported bit depth: 12"]);
  });

  it("does nothing without a job or when the dialog is cancelled", async () => {
    await look.saveImage();
    expect(fake.commands()).toEqual([]);
    finishedRaw();
    fake.on("plugin:dialog|save", () => null);
    await look.saveImage();
    expect(fake.commands()).toEqual(["plugin:dialog|save"]);
  });
});
