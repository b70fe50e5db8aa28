import { describe, expect, it } from "vitest";
import { cellPlace, contentHeight, gridGeometry, offsetShowing, renderedRows, thumbEdge } from "./grid.svelte";
import { clampPan } from "./loupe.svelte";
import { fittedRect } from "./geometry";
import { menuPlace } from "./menu.svelte";

describe("grid geometry", () => {
  it.each([
    // width, step: columns, cell, thumbnail box, row pitch, edge asked for
    [1000, 5, 6, 153, 104, 158, 320],
    [1600, 9, 2, 779, 530, 584, 1280],
    [1000, 9, 2, 479, 326, 380, 640],
    [1000, 2, 9, 98, 67, 121, 320],
    // However narrow the box, cells are at least 40 pixels wide.
    [100, 2, 9, 40, 27, 81, 320],
    [0, 5, 6, 40, 27, 81, 320],
    // The edges change just past 320 and 640.
    [683, 9, 2, 320, 218, 272, 320],
    [684, 9, 2, 321, 218, 272, 640],
    [1323, 9, 2, 640, 435, 489, 640],
    [1324, 9, 2, 641, 436, 490, 1280],
  ])("a %i px box at step %i", (width, step, columns, cell, thumb, pitch, edge) => {
    const g = gridGeometry(width, step);
    expect([g.columns, g.cell, g.thumb, g.pitch, thumbEdge(g.cell)]).toEqual([columns, cell, thumb, pitch, edge]);
  });

  it("places cells row by row from the padding, and sizes the content to whole rows", () => {
    const g = gridGeometry(1000, 5);
    expect([0, 5, 6, 13].map((i) => cellPlace(g, i))).toEqual([
      { left: 16, top: 16 },
      { left: 16 + 5 * 163, top: 16 },
      { left: 16, top: 16 + 158 },
      { left: 16 + 163, top: 16 + 2 * 158 },
    ]);
    expect([contentHeight(g, 0), contentHeight(g, 6), contentHeight(g, 7)]).toEqual([32, 32 + 158, 32 + 2 * 158]);
  });

  it.each([
    // items, scroll, height: first and end row in the document
    [5000, 0, 600, 0, 6],
    [5000, 158 * 10 + 1, 600, 8, 16],
    [5000, 158 * 10, 158 * 3, 8, 15],
    // Near the end the rows stop at the last one.
    [60, 158 * 8, 600, 6, 10],
    [0, 0, 600, 0, 0],
  ])("%i items scrolled to %i in a %i px box render rows %i to %i", (n, scroll, height, first, end) => {
    expect(renderedRows(gridGeometry(1000, 5), n, scroll, height)).toEqual({ first, end });
  });

  it.each([
    // index, scroll, height: the new offset
    [0, 0, 600, 0], // in view
    [30, 0, 600, 16 + 5 * 158 + 158 - 600 + 16], // below: its row ends 16 px above the bottom
    [0, 500, 600, 0], // above: back to the top padding
    [12, 1000, 600, 16 + 2 * 158 - 16],
  ])("shows index %i from offset %i in a %i px box at %i", (index, scroll, height, want) => {
    expect(offsetShowing(gridGeometry(1000, 5), index, scroll, height)).toBe(want);
  });
});

describe("context menu place", () => {
  it("stays 8 px inside the window's right and bottom edges", () => {
    // One item: 8 + 30 = 38 px high.
    expect(menuPlace(1014, 200, 1, 1024, 768)).toEqual({ x: 1024 - 248, y: 200 });
    expect(menuPlace(300, 760, 1, 1024, 768)).toEqual({ x: 300, y: 768 - 38 - 8 });
    // Three items: 8 + 90 + 4.
    expect(menuPlace(10, 760, 3, 1024, 768)).toEqual({ x: 10, y: 768 - 102 - 8 });
  });
});

describe("loupe pan", () => {
  const box = { w: 1000, h: 500 };

  it("fits a picture centred, enlarging a small one", () => {
    expect(fittedRect(box, 6000, 4000)).toEqual({ left: 125, top: 0, width: 750, height: 500 });
    expect(fittedRect(box, 200, 50)).toEqual({ left: 0, top: 125, width: 1000, height: 250 });
  });

  it.each([
    // A larger picture always covers the box.
    [{ x: 50, y: 20 }, 6000, 4000, { x: 0, y: 0 }],
    [{ x: -9000, y: -9000 }, 6000, 4000, { x: 1000 - 6000, y: 500 - 4000 }],
    [{ x: -2000, y: -100 }, 6000, 4000, { x: -2000, y: -100 }],
    // A smaller one is centred, on each axis by itself.
    [{ x: -300, y: 80 }, 400, 4000, { x: 300, y: 0 }],
    [{ x: 7, y: 7 }, 1000, 500, { x: 0, y: 0 }],
  ])("clamps %j for %i × %i", (pan, pw, ph, want) => {
    expect(clampPan(pan, box, pw, ph)).toEqual(want);
  });
});
