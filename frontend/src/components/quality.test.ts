// The Analysis, Trails and Exclude groups and the series badges as the user meets them, in the
// real view over a fake back end.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import type { FrameInfo, QaEvent, QaResultDto } from "../lib/backend";
import type { FakeTransport } from "../lib/bridge";
import { frames } from "../lib/frames.svelte";
import { page } from "../lib/page.svelte";
import { quality } from "../lib/quality.svelte";
import { okRow, settle } from "../testing.svelte";
import { $, $$, mountApp, text, unmountApp } from "../testing-app";

let fake: FakeTransport;

beforeEach(() => {
  fake = mountApp({
    set_look: () => 0,
    analyze_frames: () => null,
    cancel_analysis: () => null,
    reevaluate_qa: () => [],
    set_beacon_detect: () => null,
  });
});

afterEach(unmountApp);

const button = (sel: string) => $<HTMLButtonElement>(sel)!;
const disabled = (sel: string) => $<HTMLInputElement | HTMLButtonElement | HTMLSelectElement>(sel)!.disabled;
const click = (sel: string) => {
  button(sel).click();
  flushSync();
};
const send = (...m: QaEvent[]) => {
  fake.emit(fake.calls.filter((c) => c.cmd === "analyze_frames").at(-1)!.args.onEvent, ...m);
  flushSync();
};
const row = (path: string, flags: QaResultDto["flags"] = []): QaResultDto => ({ path, flags, score: 61.6, star_count: 240, hfd: 2, message: null });

function show(rows: FrameInfo[]): void {
  frames.lights = rows;
  flushSync();
}

const lights = (n: number, more: Partial<Extract<FrameInfo, { status: "ok" }>> = {}) =>
  Array.from({ length: n }, (_, i) => okRow(`/n/${String(i).padStart(3, "0")}.jpg`, more));

describe("the Analysis group", () => {
  it("Analyze is off without ok lights and in Darks; Stop works in either list while one runs", async () => {
    expect([disabled("#analyze"), disabled("#analyze-stop")]).toEqual([true, true]);
    show(lights(10));
    expect([text("#analyze"), disabled("#analyze"), text("#analysis-status")]).toEqual(["Analyze quality", false, ""]);
    click("#analyze");
    expect([text("#analyze"), disabled("#analyze"), disabled("#analyze-stop"), text("#analysis-status")]).toEqual([
      "Analyzing 0/10",
      true,
      false,
      "left: —",
    ]);
    send({ type: "qaProgress", done: 3, total: 10 });
    expect(text("#analyze")).toBe("Analyzing 3/10");
    send({ type: "qaStage", stage: "tracks" });
    expect(text("#analyze")).toBe("Tracks…");
    click("#bucket-darks");
    expect([disabled("#analyze"), disabled("#analyze-stop")]).toEqual([true, false]);
    click("#analyze-stop");
    await settle(1);
    expect(fake.commands().filter((c) => c.endsWith("_analysis") || c === "analyze_frames")).toEqual([
      "analyze_frames",
      "cancel_analysis",
    ]);
    click("#bucket-lights");
    expect([text("#analyze"), disabled("#analyze"), disabled("#analyze-stop"), text("#analysis-status")]).toEqual([
      "Analyze quality",
      false,
      true,
      "",
    ]);
  });

  it("finishes on qaDone with the badges and a toast, and blocks stacking meanwhile", () => {
    show(lights(2));
    click("#analyze");
    expect([disabled("#stack-go"), button("#stack-go").title]).toEqual([
      true,
      "Analysis is running — stacking waits, otherwise the stack would use the old masks",
    ]);
    send({ type: "qaDone", results: [row("/n/000.jpg", ["focus", "meteor" as QaResultDto["flags"][number]]), row("/n/001.jpg")] });
    expect([disabled("#stack-go"), button("#stack-go").title, text("#analyze")]).toEqual([false, "", "Analyze quality"]);
    expect(page.infoToast).toMatch(/^Analysis finished: 2 frames in \d+\.\d s$/);
    const badge = (p: string) => $(`.cellbox[data-path="${p}"]`)!.querySelector<HTMLElement>(".qabadge, .okbadge")!.title;
    expect([badge("/n/000.jpg"), badge("/n/001.jpg")]).toEqual([
      "blur/focus, meteor · score 62 · stars 240",
      "All good · score 62 · stars 240",
    ]);
  });

  it("the sensitivity slider waits for results, then regrades on every input", async () => {
    show(lights(2));
    const slider = $<HTMLInputElement>("#qa-sensitivity")!;
    expect([slider.disabled, slider.min, slider.max, slider.step, slider.value, text(".sl .lab")]).toEqual([
      true,
      "50",
      "200",
      "10",
      "100",
      "Sensitivity100%",
    ]);
    expect(slider.closest(".sl")!.getAttribute("title")).toBe("Threshold strictness: higher flags more frames");
    quality.qaResults = new Map([["/n/000.jpg", row("/n/000.jpg")]]);
    flushSync();
    expect(slider.disabled).toBe(false);
    fake.on("reevaluate_qa", (args) => [row("/n/000.jpg", args.sensitivity === 1.2 ? ["cloud"] : []), row("/n/001.jpg")]);
    for (const v of ["110", "120"]) {
      slider.value = v;
      slider.dispatchEvent(new Event("input", { bubbles: true }));
    }
    await settle(2);
    flushSync();
    expect(fake.calls.filter((c) => c.cmd === "reevaluate_qa").map((c) => c.args)).toEqual([{ sensitivity: 1.1 }, { sensitivity: 1.2 }]);
    expect([text(".sl .lab"), quality.hasFlags("/n/000.jpg"), quality.qaResults.size]).toEqual(["Sensitivity120%", true, 2]);
    click("#bucket-darks");
    expect(slider.disabled).toBe(true);
  });

  it("marks Analyze stale, with the reason, while trail removal has no current analysis", () => {
    show(lights(2));
    expect([button("#analyze").classList.contains("stale"), button("#analyze").title]).toEqual([false, ""]);
    quality.setCutStreaks(true);
    flushSync();
    expect([button("#analyze").classList.contains("stale"), button("#analyze").title]).toEqual([
      true,
      "Trail removal is on but the analysis did not look for trails — run the analysis, otherwise there is nothing to remove",
    ]);
    click("#analyze");
    expect([button("#analyze").classList.contains("stale"), button("#analyze").title]).toEqual([false, ""]);
  });
});

describe("the Trails group", () => {
  it("Remove trails starts an analysis that looks for trails and shows how many frames have one", async () => {
    expect([disabled("#cut-streaks"), disabled("#beacon-detect")]).toEqual([true, true]);
    show(lights(3));
    const cut = $<HTMLInputElement>("#cut-streaks")!;
    expect([disabled("#cut-streaks"), cut.closest(".chkrow") !== null, cut.closest("label")!.title]).toEqual([
      false,
      true,
      "Cut plane and satellite trails before stacking: the trail pixels are replaced with sky from the neighbouring frames. Frames with trails come from the quality analysis — without it the switch stays off",
    ]);
    cut.click();
    flushSync();
    await settle(1);
    expect(fake.calls.find((c) => c.cmd === "analyze_frames")!.args).toMatchObject({ withStreaks: true });
    send({ type: "qaDone", results: [row("/n/000.jpg", ["streak"]), row("/n/001.jpg", ["streak", "wind"]), row("/n/002.jpg")] });
    expect(text("#grp-trails .chkrow .n")).toBe("2");
    $<HTMLInputElement>("#beacon-detect")!.click();
    flushSync();
    await settle(1);
    // The switch reaches the back end, and the trail plan has to be made again.
    expect(fake.calls.filter((c) => c.cmd === "set_beacon_detect" || c.cmd === "analyze_frames").map((c) => c.cmd)).toEqual([
      "analyze_frames",
      "set_beacon_detect",
      "analyze_frames",
    ]);
    expect(fake.calls.at(-1)!.args).toMatchObject({ withStreaks: true });
    expect(localStorage.getItem("beaconDetect")).toBe("true");
  });
});

describe("the Exclude group", () => {
  /** 6 frames 30 s apart, then 2 more two hours later; the last 4 shot at another ISO. */
  function outOfLine(): void {
    const taken = (s: number) => `2024:06:11 ${String(20 + Math.floor(s / 3600)).padStart(2, "0")}:${String(Math.floor(s / 60) % 60).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}`;
    const seconds = [0, 30, 60, 90, 120, 150, 7350, 7380];
    show(
      seconds.map((s, i) =>
        okRow(`/n/${i}.jpg`, { taken_at: taken(s), iso: i < 4 ? 800 : i < 6 ? 1600 : 800, exposure_s: 20, aperture: 2 }),
      ),
    );
  }

  const state = (sel: string) => [text(sel), button(sel).classList.contains("on"), button(sel).title, disabled(sel)];

  it("offers each list of out-of-line frames with its count, and takes it out and back", () => {
    outOfLine();
    expect([state("#ex-time"), state("#ex-expo"), state("#ex-flagged")]).toEqual([
      ["Outside the series2", false, "Exclude off-series (2)", false],
      ["Different exposure2", false, "Exclude odd exposure (2)", false],
      ["Flagged0", false, "Exclude flagged (0)", true],
    ]);
    click("#ex-time");
    expect([[...quality.excluded], state("#ex-time")]).toEqual([
      ["/n/6.jpg", "/n/7.jpg"],
      ["Outside the series2", true, "Restore off-series (2)", false],
    ]);
    // Another frame excluded by hand leaves the group on; one of its own brought back turns it off.
    quality.toggleExcluded("/n/0.jpg");
    flushSync();
    expect(state("#ex-time")[1]).toBe(true);
    quality.toggleExcluded("/n/7.jpg");
    flushSync();
    expect(state("#ex-time").slice(1, 3)).toEqual([false, "Exclude off-series (2)"]);
    click("#ex-time");
    click("#ex-time");
    expect([...quality.excluded]).toEqual(["/n/0.jpg"]);
    click("#bucket-darks");
    expect([disabled("#ex-time"), disabled("#toggle-all"), disabled("#view-filter")]).toEqual([true, true, true]);
  });

  it("the time and exposure badges in the grid and the loupe, the size badge before the exposure one", () => {
    outOfLine();
    frames.lights = [...frames.lights, okRow("/n/big.jpg", { width: 8000, height: 6000, iso: 100, exposure_s: 20, aperture: 2 })];
    flushSync();
    const badges = (p: string) =>
      [...$(`.cellbox[data-path="${p}"]`)!.querySelectorAll<HTMLElement>(".dimbadge, .expobadge, .timebadge")].map((b) => [b.className, b.title]);
    expect([badges("/n/0.jpg"), badges("/n/4.jpg"), badges("/n/6.jpg"), badges("/n/big.jpg")]).toEqual([
      [],
      [["expobadge", "Exposure differs from the series: ISO 1600 · 20 s · f/2.0 (series: ISO 800 · 20 s · f/2.0)"]],
      [["timebadge", "Far from the main series in time (gap 120 min)"]],
      [["dimbadge", "Size 8000×6000 does not match the series (6000×4000) — excluded from the stack"]],
    ]);
    expect($(`.cellbox[data-path="/n/big.jpg"] .pickbox`)).toBeNull();
    const cell = $(`.cellbox[data-path="/n/4.jpg"]`)!;
    cell.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    flushSync();
    expect(text("#loupe-meta")).toBe(
      "6000×4000 · 2024:06:11 20:02:00 · ⚙ Exposure differs from the series: ISO 1600 · 20 s · f/2.0 (series: ISO 800 · 20 s · f/2.0) · 5/9",
    );
  });

  it("Exclude all and Include all touch only the ok lights; the filter counts every excluded path", () => {
    show(lights(3));
    quality.excluded = new Set(["/elsewhere.jpg"]);
    flushSync();
    expect(text("#toggle-all")).toBe("Exclude all");
    click("#toggle-all");
    expect([text("#toggle-all"), quality.excluded.size]).toEqual(["Include all", 4]);
    quality.toggleExcluded("/n/000.jpg");
    flushSync();
    expect(text("#toggle-all")).toBe("Include all");
    click("#toggle-all");
    expect([text("#toggle-all"), [...quality.excluded]]).toEqual(["Exclude all", ["/elsewhere.jpg"]]);
    const options = $$("#view-filter option").map((o) => [o.getAttribute("value"), o.textContent]);
    expect(options).toEqual([
      ["all", "All"],
      ["flagged", "Flagged"],
      ["excluded", "Excluded (1)"],
    ]);
    const filter = $<HTMLSelectElement>("#view-filter")!;
    quality.toggleExcluded("/n/002.jpg");
    filter.value = "excluded";
    filter.dispatchEvent(new Event("change", { bubbles: true }));
    flushSync();
    expect([quality.viewFilter, $$("#frame-list .cellbox").map((c) => c.dataset.path)]).toEqual(["excluded", ["/n/002.jpg"]]);
  });
});
