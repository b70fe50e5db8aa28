import { beforeEach, describe, expect, it } from "vitest";
import { frames, type OkFrame } from "./frames.svelte";
import { options } from "./options.svelte";
import { language } from "./language.svelte";
import {
  exposureKey,
  exposureText,
  findExposureOutliers,
  findTimeOutliers,
  majoritySize,
  series,
} from "./series.svelte";
import { errorRow, freshPage, okRow } from "../testing.svelte";

beforeEach(() => {
  freshPage();
});

type Ok = Partial<OkFrame>;
const rows = (specs: Ok[]) => specs.map((s, i) => okRow(`/n/${String(i).padStart(3, "0")}.jpg`, s));
const times = (n: number, more: Ok = {}) => Array.from({ length: n }, () => more);

/** A capture time `s` seconds after 2024-06-11 20:00:00 in the camera's text form. */
function at(s: number): string {
  const d = new Date(Date.UTC(2024, 5, 11, 20, 0, 0) + s * 1000);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getUTCFullYear()}:${two(d.getUTCMonth() + 1)}:${two(d.getUTCDate())} ${two(d.getUTCHours())}:${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())}`;
}

const timed = (seconds: number[]) => rows(seconds.map((s) => ({ taken_at: at(s) })));
const every = (n: number, step: number, from = 0) => Array.from({ length: n }, (_, i) => from + i * step);
/** The outliers as (index of the row, minutes) pairs. */
const outlierIndex = (list: OkFrame[]) => [...findTimeOutliers(list)].map(([p, m]) => [list.findIndex((r) => r.path === p), m]);

describe("series size", () => {
  it.each<[string, Ok[], string | null]>([
    ["no frames", [], null],
    ["the most frames win", [...times(2, { width: 10, height: 10 }), ...times(3, { width: 8, height: 6 })], "8×6"],
    ["equal counts: the larger area", [...times(2, { width: 8, height: 6 }), ...times(2, { width: 10, height: 10 })], "10×10"],
    ["equal counts and area: the first met", [...times(10, { width: 4000, height: 6000 }), ...times(10, { width: 6000, height: 4000 })], "4000×6000"],
  ])("%s", (_name, specs, size) => {
    expect(majoritySize(rows(specs))).toBe(size);
  });

  it("leaves the frames of another size out of the stack set, error rows aside", () => {
    frames.lights = [...rows([...times(3), { width: 4000, height: 6000 }]), errorRow("/n/x.gif")];
    expect([series.seriesSize, [...series.sizeMismatch]]).toEqual(["6000×4000", ["/n/003.jpg"]]);
    expect(options.stackSet.map((f) => f.path)).toEqual(["/n/000.jpg", "/n/001.jpg", "/n/002.jpg"]);
    expect([series.canInclude(true, "/n/003.jpg"), series.canInclude(true, "/n/000.jpg"), series.canInclude(false, "/n/000.jpg")]).toEqual([
      false,
      true,
      false,
    ]);
  });
});

describe("time outliers", () => {
  it("100 frames 30 s apart, two hours of pause and 3 more: the 3, a half minute rounding up", () => {
    const list = timed([...every(100, 30), ...every(3, 30, 99 * 30 + 7200)]);
    expect(outlierIndex(list)).toEqual([
      [100, 120],
      [101, 121],
      [102, 121],
    ]);
  });

  it.each<[string, number[], [number, number][]]>([
    ["4 timed frames, however far apart", [0, 10_000, 20_000, 90_000], []],
    ["one segment", every(10, 60), []],
    // Gaps of 60 s give a limit of 600 s; a gap of exactly the limit does not cut.
    ["a gap of exactly the limit", [...every(5, 60), 4 * 60 + 600], []],
    ["frames before the main part count back from its first frame", [0, 3000, ...every(6, 30, 6000)], [[0, 100], [1, 50]]],
    ["two segments of equal length: the earlier is the main part", [...every(3, 30), ...every(3, 30, 3660)], [[3, 60], [4, 61], [5, 61]]],
    ["a long usual gap raises the limit", [...every(6, 200), 5 * 200 + 1900], []],
  ])("%s", (_name, seconds, want) => {
    expect(outlierIndex(timed(seconds))).toEqual(want);
  });

  it("leaves out frames without a readable capture time, in any list order", () => {
    const list = [
      ...timed([...every(6, 30, 7200), 0]),
      okRow("/n/untimed.jpg"),
      okRow("/n/odd.jpg", { taken_at: "yesterday" }),
    ];
    expect(outlierIndex(list)).toEqual([[6, 120]]);
  });
});

describe("exposures", () => {
  it.each<[string, Ok, string | null, string | null]>([
    ["all three", { iso: 1600, exposure_s: 30, aperture: 2.8 }, "1600|30.0|2.8", "ISO 1600 · 30 s · f/2.8"],
    ["only the exposure, short", { exposure_s: 1 / 250 }, "?|0.00400|?", "1/250 s"],
    ["a third of a second", { exposure_s: 1 / 3 }, "?|0.333|?", "1/3 s"],
    ["half a second", { exposure_s: 0.5 }, "?|0.500|?", "0.5 s"],
    ["two and a half seconds", { iso: 400, exposure_s: 2.5 }, "400|2.50|?", "ISO 400 · 2.5 s"],
    ["only the aperture", { aperture: 4 }, "?|?|4.0", "f/4.0"],
    ["nothing known", {}, null, null],
  ])("%s", (_name, spec, key, text) => {
    const k = exposureKey(okRow("/n/a.jpg", spec));
    expect([k, k === null ? null : exposureText(k)]).toEqual([key, text]);
  });

  it.each([
    ["ru", "ISO 400 · 2,5 s · f/2,8"],
    ["es", "ISO 400 · 2,5 s · f/2,8"],
    ["de", "ISO 400 · 2,5 s · f/2,8"],
    ["en", "ISO 400 · 2.5 s · f/2.8"],
  ] as const)("writes the numbers as %s writes them", (id, text) => {
    language.current = id;
    try {
      expect(exposureText(exposureKey(okRow("/n/a.jpg", { iso: 400, exposure_s: 2.5, aperture: 2.8 }))!)).toBe(text);
    } finally {
      language.current = "en";
    }
  });

  const keyed = (counts: [Ok, number][]) => rows(counts.flatMap(([spec, n]) => times(n, spec)));
  const iso = (v: number): Ok => ({ iso: v, exposure_s: 30, aperture: 2.8 });

  it.each<[string, [Ok, number][], string | null, number[]]>([
    ["6 against 4: the 4", [[iso(1600), 6], [iso(800), 4]], "1600|30.0|2.8", [6, 7, 8, 9]],
    ["5 against 5: no majority", [[iso(1600), 5], [iso(800), 5]], null, []],
    ["frames without a key never count", [[iso(1600), 3], [{}, 5], [iso(800), 2]], "1600|30.0|2.8", [8, 9]],
    ["no keys at all", [[{}, 3]], null, []],
  ])("%s", (_name, counts, majority, indexes) => {
    const list = keyed(counts);
    const found = findExposureOutliers(list);
    expect([found.majority, [...found.outliers.keys()]]).toEqual([majority, indexes.map((i) => list[i].path)]);
  });

  it("give the exposure badge its text", () => {
    frames.lights = keyed([[iso(1600), 6], [iso(800), 4]]);
    expect([series.expoOutlierText("/n/000.jpg"), series.expoOutlierText("/n/007.jpg")]).toEqual([
      null,
      "Exposure differs from the series: ISO 800 · 30 s · f/2.8 (series: ISO 1600 · 30 s · f/2.8)",
    ]);
  });
});
