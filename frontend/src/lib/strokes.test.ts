import { describe, expect, it } from "vitest";
import {
  UNDO_DEPTH,
  coverageGrid,
  eraseAlong,
  pointSegmentDistance,
  pointerPlace,
  pushSnapshot,
  segmentDistance,
  snap45,
  strokeCoverage,
  wheelRadius,
  type Point,
  type Stroke,
} from "./strokes";

const stroke = (points: Point[], radius = 10, calm = false): Stroke => ({ points, radius, calm });

describe("pointer mapping", () => {
  // A 6000-pixel result shown 1000 layout pixels wide, its overlay's corner at (50, 20) on screen.
  it.each<[string, number, number, number, [number, number], Point]>([
    ["at fit", 1, 150, 70, [100, 50], [600, 300]],
    ["zoomed twice: the same point lies twice as far from the corner", 2, 250, 120, [100, 50], [600, 300]],
    ["rounded to one decimal", 1, 50.123, 20.017, [0.123, 0.017], [0.7, 0.1]],
  ])("%s", (_what, zoom, cx, cy, layout, point) => {
    const place = pointerPlace({ left: 50, top: 20, width: 1000 * zoom }, 1000, 6000, cx, cy);
    expect(place.layout.x).toBeCloseTo(layout[0], 9);
    expect(place.layout.y).toBeCloseTo(layout[1], 9);
    expect(place.point).toEqual(point);
  });

  it("takes factors of 1 for an overlay without width", () => {
    expect(pointerPlace({ left: 0, top: 0, width: 0 }, 0, 6000, 3, 4)).toEqual({ layout: { x: 3, y: 4 }, point: [3, 4] });
  });
});

describe("distances", () => {
  it.each<[string, Point, Point, Point, number]>([
    ["beside the middle", [5, 3], [0, 0], [10, 0], 3],
    ["beyond the end", [13, 4], [0, 0], [10, 0], 5],
    ["before the start", [-3, -4], [0, 0], [10, 0], 5],
    ["to a segment of length 0", [3, 4], [0, 0], [0, 0], 5],
  ])("point to segment: %s", (_what, p, a, b, d) => {
    expect(pointSegmentDistance(p, a, b)).toBeCloseTo(d, 9);
  });

  it.each<[string, Point, Point, Point, Point, number]>([
    ["crossing", [0, 0], [10, 10], [0, 10], [10, 0], 0],
    ["parallel", [0, 0], [10, 0], [0, 4], [10, 4], 4],
    ["touching at an end is no proper crossing, but distance 0", [0, 0], [10, 0], [5, 0], [5, 5], 0],
    ["apart on one line", [0, 0], [1, 0], [4, 0], [9, 0], 3],
    ["T short of the bar", [0, 0], [10, 0], [5, 2], [5, 9], 2],
  ])("segment to segment: %s", (_what, a, b, c, d, dist) => {
    expect(segmentDistance(a, b, c, d)).toBeCloseTo(dist, 9);
    expect(segmentDistance(c, d, a, b)).toBeCloseTo(dist, 9);
  });
});

describe("erasing", () => {
  it.each<[string, Stroke[], Point, Point, number, Stroke[]]>([
    [
      "across the middle of a straight two-point stroke: one point left at each end",
      [stroke([[0, 0], [1000, 0]], 10, true)],
      [500, -50],
      [500, 50],
      10,
      [stroke([[0, 0]], 10, true), stroke([[1000, 0]], 10, true)],
    ],
    [
      "across a short stroke whose ends lie within reach: nothing left",
      [stroke([[0, 0], [30, 0]])],
      [15, -50],
      [15, 50],
      10,
      [],
    ],
    [
      "over one point of a polyline: the pieces either side of it",
      [stroke([[0, 0], [100, 0], [200, 0], [300, 0], [400, 0]], 5)],
      [200, 0],
      [200, 0],
      5,
      // The segment from 100 into the eraser cuts after 100; the one from 300 leads away from it.
      [stroke([[0, 0], [100, 0]], 5), stroke([[300, 0], [400, 0]], 5)],
    ],
    [
      "reach is both radii: a point right at it goes, one beyond it stays",
      [stroke([[0, 0]], 10), stroke([[0, 40]], 10), stroke([[0, 40.5]], 10)],
      [0, 10],
      [0, 10],
      20,
      [stroke([[0, 40.5]], 10)],
    ],
    [
      "both kinds alike, in order",
      [stroke([[0, 0]], 10, true), stroke([[500, 0]]), stroke([[0, 5]], 10, false)],
      [0, 0],
      [0, 0],
      6,
      [stroke([[500, 0]])],
    ],
  ])("%s", (_what, strokes, a, b, radius, expected) => {
    expect(eraseAlong(strokes, a, b, radius)).toEqual(expected);
  });

  it("answers the very list when nothing was within reach", () => {
    const strokes = [stroke([[0, 0], [100, 0]])];
    expect(eraseAlong(strokes, [0, 500], [100, 500], 20)).toBe(strokes);
  });
});

describe("45° snapping", () => {
  it.each<[string, Point, Point, Point]>([
    ["near horizontal goes horizontal, keeping the distance", [100, 100], [200, 110], [100 + Math.hypot(100, 10), 100]],
    ["near the diagonal goes diagonal", [0, 0], [100, 90], [Math.hypot(100, 90) / Math.SQRT2, Math.hypot(100, 90) / Math.SQRT2]],
    ["straight up stays", [10, 10], [10, -40], [10, -40]],
    ["no distance: the point itself", [5, 5], [5, 5], [5, 5]],
  ])("%s", (_what, start, p, end) => {
    const got = snap45(start, p);
    expect(got[0]).toBeCloseTo(Math.round(end[0] * 10) / 10, 9);
    expect(got[1]).toBeCloseTo(Math.round(end[1] * 10) / 10, 9);
  });
});

describe("coverage", () => {
  it.each<[number, number, number, number, number, number]>([
    [6000, 4000, 20, 10, 600, 400],
    [6000, 4000, 120, 60, 100, 67],
    // Thin strokes never make the cells finer than 1/4096 of the longer side.
    [8192, 100, 1, 2, 4096, 50],
  ])("of %i × %i with a smallest radius of %i uses %i-pixel cells (%i × %i)", (w, h, r, cell, cols, rows) => {
    expect(coverageGrid(w, h, r)).toEqual({ cell, cols, rows });
  });

  it.each<[string, Stroke[], number, number, number]>([
    ["no strokes", [], 100, 100, 0],
    ["a zero frame", [stroke([[0, 0]])], 0, 100, 0],
    ["a band over the top half", [stroke([[0, 25], [100, 25]], 25)], 100, 100, 0.5],
    ["a disc much larger than the frame", [stroke([[50, 50]], 120)], 100, 100, 1],
    ["strokes outside the frame", [stroke([[-500, -500], [-400, -500]], 20)], 100, 100, 0],
    [
      "two overlapping strokes of both kinds count once",
      [stroke([[0, 25], [100, 25]], 25, true), stroke([[0, 25], [100, 25]], 25)],
      100,
      100,
      0.5,
    ],
  ])("%s", (_what, strokes, w, h, expected) => {
    expect(strokeCoverage(strokes, w, h)).toBeCloseTo(expected, 2);
  });

  it("of a disc comes close to its area", () => {
    const got = strokeCoverage([stroke([[3000, 2000]], 100)], 6000, 4000);
    expect(got).toBeCloseTo((Math.PI * 100 * 100) / (6000 * 4000), 3);
  });
});

describe("undo snapshots and the wheel", () => {
  it("keep the newest 30 snapshots", () => {
    let list: Stroke[][] = [];
    for (let i = 0; i < 31; i++) list = pushSnapshot(list, [stroke([[i, 0]])]);
    expect(list).toHaveLength(UNDO_DEPTH);
    expect(list[0][0].points[0][0]).toBe(1);
    expect(list.at(-1)![0].points[0][0]).toBe(30);
  });

  it.each<[number, number, number]>([
    [20, -1, 22],
    [20, 1, 18],
    [20, 0, 18],
    [119, -100, 120],
    [7, 3, 6],
  ])("radius %i with a wheel delta of %i becomes %i", (r, delta, next) => {
    expect(wheelRadius(r, delta)).toBe(next);
  });
});
