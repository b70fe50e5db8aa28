import { describe, expect, it } from "vitest";
import { EtaEstimator, baseName, durationText, fileStamp, remainingText } from "./helpers";

describe("EtaEstimator", () => {
  it("estimates from the oldest kept sample once 6 items and 2 s have passed", () => {
    const eta = new EtaEstimator();
    // 1 item per 500 ms: after 6 items and 3 s, 10 remaining take 5 s.
    const answers = [0, 1, 2, 3, 4, 5, 6].map((i) => eta.push(i, 16 - i, 1000 + i * 500));
    expect(answers.slice(0, 6)).toEqual([null, null, null, null, null, null]);
    expect(answers[6]).toBeCloseTo(5);
  });

  it.each([
    ["fewer than 6 items", [[0, 100, 0], [5, 95, 10_000]], null],
    ["less than 2 s", [[0, 100, 0], [10, 90, 1_999]], null],
    ["nothing remaining", [[0, 10, 0], [10, 0, 5_000]], null],
    ["just enough", [[0, 100, 0], [6, 94, 2_000]], (94 * 2000) / 6 / 1000],
  ])("%s", (_name, pushes, answer) => {
    const eta = new EtaEstimator();
    let last: number | null = null;
    for (const [done, remaining, now] of pushes as [number, number, number][]) last = eta.push(done, remaining, now);
    expect(last).toBe(answer);
  });

  it("forgets samples older than 30 s but keeps at least 8", () => {
    const eta = new EtaEstimator();
    // A slow start (1 item per 10 s), then 1 item per second.
    for (let i = 0; i < 5; i++) eta.push(i, 100 - i, i * 10_000);
    let last: number | null = null;
    for (let i = 5; i < 45; i++) last = eta.push(i, 100 - i, 40_000 + (i - 4) * 1_000);
    // Only the last 30 s count: 30 items in 30 s, 56 left.
    expect(last).toBeCloseTo(56);
    const sparse = new EtaEstimator();
    for (let i = 0; i < 8; i++) last = sparse.push(i * 10, 100, i * 60_000);
    // Eight samples minutes apart are all kept: 70 items in 420 s.
    expect(last).toBeCloseTo((100 * 420) / 70);
  });

  it("keeps at most 256 samples and starts over after reset", () => {
    const eta = new EtaEstimator();
    let last: number | null = null;
    // All within 30 s, so only the cap drops samples. A jump after the first sample would
    // show in the estimate if that sample were still the base.
    for (let i = 0; i < 300; i++) last = eta.push(i === 0 ? 0 : 1000 + i, 1000, i * 100);
    // Kept: samples 44..299, so 255 items in 25.5 s.
    expect(last).toBeCloseTo((1000 * 25_500) / 255 / 1000);
    eta.reset();
    expect(eta.push(100_000, 10, 100_000)).toBeNull();
  });
});

describe("durations", () => {
  it.each([
    [0, "0 min"],
    [29, "0 min"],
    [90, "2 min"],
    [3599, "1 h 0 min"],
    [3600, "1 h 0 min"],
    [5400, "1 h 30 min"],
    [7199, "2 h 0 min"],
    [3570, "1 h 0 min"],
    [7170, "2 h 0 min"],
    [7169, "1 h 59 min"],
    [36_000 + 125, "10 h 2 min"],
  ])("durationText(%s) = %s", (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });

  it.each([
    [null, "left: —"],
    [0.2, "left: ~5 s"],
    [5, "left: ~5 s"],
    [5.1, "left: ~10 s"],
    [54.9, "left: ~55 s"],
    [55, "left: ~1 min"],
    [4000, "left: ~1 h 7 min"],
  ])("remainingText(%s) = %s", (seconds, text) => {
    expect(remainingText(seconds)).toBe(text);
  });
});

describe("file names", () => {
  it.each([
    [new Date(2024, 5, 11, 23, 15, 59), "20240611_2315"],
    [new Date(2025, 0, 2, 3, 4), "20250102_0304"],
  ])("fileStamp of %s", (date, stamp) => {
    expect(fileStamp(date)).toBe(stamp);
  });

  it.each([
    ["/home/u/night/IMG_0001.CR2", "IMG_0001.CR2"],
    ["C:\\Photos\\night.lmv", "night.lmv"],
    ["mixed/dir\\file.jpg", "file.jpg"],
    ["plain.jpg", "plain.jpg"],
    ["/ends/with/", ""],
    ["", ""],
  ])("baseName(%s) = %s", (path, name) => {
    expect(baseName(path)).toBe(name);
  });
});
