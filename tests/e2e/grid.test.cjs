// The thumbnail grid in the real window: a long series as a few live cells whose thumbnails
// really load, selection by clicks and keys through WebDriver's own input, the cell menu between
// the lists, and the loupe fitted, at 1:1 and paging.
"use strict";

const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { Key } = require("selenium-webdriver");
const { waitFor } = require("./lumivane.cjs");
const {
  $,
  assertNoErrorToast,
  bucketCount,
  click,
  infoToast,
  listRows,
  openFrames,
  press,
  read,
  scenario,
  skygenSeries,
  waitForScanned,
} = require("./page.cjs");

// Many small frames: a grid far longer than the window.
const LONG = { frames: 300, width: 240, height: 160 };
// A few large frames: thumbnails and the fitted loupe are smaller than the picture.
const NIGHT = { frames: 12, width: 1800, height: 1200 };

let work;
let long = [];
let night = [];

// ---------------------------------------------------------------- the grid's geometry

/** The grid as the page lays it out for a box of W × H at offset s, for n frames. */
function layout({ W, H, s, step }, n) {
  const c = 11 - step;
  const w = Math.max(40, Math.floor((W - 2 * 16 - 10 * (c - 1)) / c));
  const t = Math.round(0.68 * w);
  const r = t + 44 + 10;
  const R = Math.ceil(n / c);
  const first = Math.max(0, Math.floor(s / r) - 2);
  const end = Math.min(R, Math.ceil((s + H) / r) + 2);
  const edge = w <= 320 ? 320 : w <= 640 ? 640 : 1280;
  return { c, w, t, r, height: 2 * 16 + R * r, first: first * c, end: Math.min(n, end * c), edge };
}

/** What the grid shows: its box, its step, its strip and every cell in the document. */
function snapshot(app) {
  return read(app, `const box = document.getElementById("frame-list");
    const canvas = box.querySelector(".canvas[role=listbox]");
    const cells = [...box.querySelectorAll(".cellbox[data-path]")].map((c) => {
      const img = c.querySelector("img.thumb");
      const rect = c.getBoundingClientRect();
      return {
        path: c.dataset.path, status: c.dataset.status,
        sel: c.classList.contains("sel"), aria: c.getAttribute("aria-selected"),
        cur: c.classList.contains("cur"), off: c.classList.contains("off"),
        width: c.style.width,
        src: img ? img.getAttribute("src") : null,
        loaded: !!img && img.complete && img.naturalWidth > 0,
        natural: img ? [img.naturalWidth, img.naturalHeight] : null,
        top: rect.top, bottom: rect.bottom,
      };
    });
    const view = box.getBoundingClientRect();
    return { W: box.clientWidth, H: box.clientHeight, s: box.scrollTop,
             step: Number(document.getElementById("grid-size").value),
             canvasHeight: canvas.offsetHeight, strip: document.querySelector(".strip .stripl").textContent,
             viewTop: view.top, viewBottom: view.bottom, cells };`);
}

/** True when the cells are those the layout puts into the document for the box's offset. */
function liveCellsMatch(shot, paths) {
  const g = layout(shot, paths.length);
  return JSON.stringify(shot.cells.map((c) => c.path)) === JSON.stringify(paths.slice(g.first, g.end)) &&
    shot.cells.every((c) => c.width === `${g.w}px`);
}

/** The cells' paths are exactly the frames of the rows the layout puts into the document. */
function assertLiveCells(shot, paths) {
  const g = layout(shot, paths.length);
  assert.equal(shot.canvasHeight, g.height, "the content is as high as all rows");
  assert.deepEqual(shot.cells.map((c) => c.path), paths.slice(g.first, g.end),
    `cells of rows ${g.first / g.c}..${g.end / g.c} at offset ${shot.s}`);
  for (const cell of shot.cells) assert.equal(cell.width, `${g.w}px`);
  return g;
}

/** Waits until every cell in view shows its thumbnail; answers the snapshot. */
function waitForVisibleThumbs(app, predicate = () => true) {
  return waitFor(async () => {
    const shot = await snapshot(app);
    if (!predicate(shot)) return null;
    const visible = shot.cells.filter((c) => c.bottom > shot.viewTop && c.top < shot.viewBottom);
    return visible.length > 0 && visible.every((c) => c.loaded) && { ...shot, visible };
  }, "the thumbnails in view", 30000);
}

function selected(shot) {
  const sel = shot.cells.filter((c) => c.sel).map((c) => c.path);
  const aria = shot.cells.filter((c) => c.aria === "true").map((c) => c.path);
  assert.deepEqual(aria, sel, "aria-selected follows the selection");
  return sel;
}

function focused(shot) {
  const cur = shot.cells.filter((c) => c.cur).map((c) => c.path);
  assert.ok(cur.length <= 1, `one focus at most: ${cur}`);
  return cur[0] ?? null;
}

// ---------------------------------------------------------------- real input

const cell = (app, p) => $(app, `#frame-list .cellbox[data-path="${p.replace(/"/g, '\\"')}"]`);

/**
 * A click on the cell of `p`, with `modifier` held when given. The key goes down in an action
 * sequence of its own: WebKitWebDriver leaves a key held in the same sequence off the pointer's
 * events.
 */
async function clickCell(app, p, modifier = null) {
  const target = await cell(app, p);
  const actions = () => app.driver.actions({ async: true });
  if (modifier) await actions().keyDown(modifier).perform();
  try {
    await actions().click(target).perform();
  } finally {
    if (modifier) await actions().keyUp(modifier).perform();
  }
}

/** Waits until the grid's selection and focus are the given frames. */
async function waitForSelection(app, sel, cur) {
  let last;
  try {
    return await waitFor(async () => {
      const shot = await snapshot(app);
      last = { sel: selected(shot), cur: focused(shot), strip: shot.strip };
      return JSON.stringify([last.sel, last.cur]) === JSON.stringify([sel, cur]) &&
        last.strip.endsWith(`Selected: ${sel.length}`) && shot;
    }, "the selection", 5000);
  } catch (error) {
    assert.deepEqual(last, { sel, cur, strip: `… · Selected: ${sel.length}` }, String(error));
    throw error;
  }
}

const names = (paths) => paths.map((p) => path.basename(p));

// ---------------------------------------------------------------- the loupe

function loupeState(app) {
  return read(app, `const l = document.getElementById("loupe");
    if (!l) return null;
    const fit = document.querySelector("#loupe-fit img");
    const zoom = document.querySelector("#loupe-zoom img.zoomimg");
    const shown = fit ?? zoom;
    const m = zoom ? new DOMMatrixReadOnly(getComputedStyle(zoom).transform) : null;
    const area = document.querySelector("#loupe .loupeimg");
    return { name: document.getElementById("loupe-name").textContent,
             title: document.getElementById("loupe-name").title,
             meta: document.getElementById("loupe-meta").textContent,
             view: fit ? "fit" : zoom ? "1:1" : null, src: shown?.getAttribute("src") ?? null,
             loaded: !!shown && shown.complete && shown.naturalWidth > 0,
             natural: shown ? [shown.naturalWidth, shown.naturalHeight] : null,
             size: zoom ? [zoom.style.width, zoom.style.height] : null,
             pan: m ? [m.e, m.f] : null, box: [area.clientWidth, area.clientHeight],
             include: document.getElementById("loupe-include")?.textContent ?? null };`);
}

/** Waits until the loupe shows frame `index` of the series in `view`, its picture loaded. */
function waitForLoupe(app, index, view) {
  const name = path.basename(night[index]);
  const counter = ` · ${index + 1}/${night.length}`;
  return waitFor(async () => {
    const l = await loupeState(app);
    return l && l.name === name && l.view === view && l.meta.endsWith(counter) && l.loaded && l;
  }, `the loupe on ${name} (${view})`, 15000);
}

// ---------------------------------------------------------------- scenarios

describe("the thumbnail grid", () => {
  before(() => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), "lumivane-e2e-grid-"));
    long = skygenSeries(path.join(work, "long"), { ...LONG, seed: 3 });
    night = skygenSeries(path.join(work, "night"), { ...NIGHT, seed: 7 });
  });
  after(() => {
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test("a long series: only the rows near the view are cells, and their thumbnails load", () =>
    scenario("grid-long", async (app) => {
      await openFrames(app, "#open-images", long);
      await waitForScanned(app, long.length);
      const label = await read(app, `return document.querySelector("#frame-list .canvas").ariaLabel;`);
      assert.equal(label, "Frames");

      const top = await waitForVisibleThumbs(app, (shot) => liveCellsMatch(shot, long));
      assert.equal(top.step, 5);
      assert.match(top.strip, new RegExp(`^frames: ${long.length} · excluded: 0 · 0 with errors · Selected: 0$`));
      const g = assertLiveCells(top, long);
      assert.ok(top.cells.length < long.length / 3, `${top.cells.length} cells for ${long.length} frames`);
      for (const c of top.visible) {
        assert.equal(c.status, "ok");
        assert.match(c.src, new RegExp(`^thumb://localhost/[^?]+\\?edge=${g.edge}&m=\\d+$`));
        // A thumbnail is never larger than its frame.
        assert.deepEqual(c.natural, [LONG.width, LONG.height], `${c.path}: ${c.natural}`);
      }

      // Scrolled to the end by the wheel, the cells are those of the last rows.
      const box = await $(app, "#frame-list");
      await app.driver.actions({ async: true }).scroll(0, 0, 0, top.canvasHeight, box).perform();
      const bottom = await waitForVisibleThumbs(app, (shot) => shot.s + shot.H >= shot.canvasHeight - 1 &&
        liveCellsMatch(shot, long));
      assertLiveCells(bottom, long);
      assert.ok(bottom.visible.some((c) => c.path === long.at(-1)), "the last frame is in view");
      await app.screenshot("grid-long-end");

      // The size slider, by keys on the slider itself: two columns of larger cells.
      await click(app, "#grid-size");
      await press(app, Key.END);
      const large = await waitForVisibleThumbs(app, (shot) => shot.step === 9 && liveCellsMatch(shot, long));
      const lg = assertLiveCells(large, long);
      assert.equal(lg.c, 2);
      for (const c of large.visible) {
        assert.match(c.src, new RegExp(`\\?edge=${lg.edge}&`));
        assert.deepEqual(c.natural, [LONG.width, LONG.height], "a small frame is not enlarged");
      }
      await assertNoErrorToast(app);
    }));

  test("selection with clicks and keys", () =>
    scenario("grid-select", async (app) => {
      await openFrames(app, "#open-images", night);
      await waitForScanned(app, night.length);
      const shot = await waitForVisibleThumbs(app);
      assert.deepEqual(shot.cells.map((c) => c.path), night, "every frame is a cell, in capture order");
      const c = layout(shot, night.length).c;
      const p = (...indices) => indices.map((i) => night[i]);
      const range = (a, b) => p(...Array.from({ length: b - a + 1 }, (_, k) => a + k));

      await clickCell(app, night[2]);
      await waitForSelection(app, p(2), night[2]);
      await clickCell(app, night[5], Key.SHIFT);
      await waitForSelection(app, range(2, 5), night[5]);
      await clickCell(app, night[7], Key.CONTROL);
      await waitForSelection(app, [...range(2, 5), night[7]], night[7]);
      await clickCell(app, night[3], Key.CONTROL);
      await waitForSelection(app, p(2, 4, 5, 7), night[3]);
      // The anchor is the last toggled frame.
      await clickCell(app, night[1], Key.SHIFT);
      await waitForSelection(app, range(1, 3), night[1]);

      await press(app, Key.ARROW_RIGHT);
      await waitForSelection(app, p(2), night[2]);
      await press(app, Key.ARROW_RIGHT, Key.SHIFT);
      await press(app, Key.ARROW_RIGHT, Key.SHIFT);
      await waitForSelection(app, range(2, 4), night[4]);
      await press(app, Key.ARROW_DOWN);
      const below = Math.min(night.length - 1, 4 + c);
      await waitForSelection(app, p(below), night[below]);
      await press(app, Key.ARROW_UP, Key.SHIFT);
      await waitForSelection(app, range(below - c, below), night[below - c]);
      // With Ctrl the focus moves alone.
      await press(app, Key.ARROW_LEFT, Key.CONTROL);
      await waitForSelection(app, range(below - c, below), night[below - c - 1]);
      await press(app, "a", Key.CONTROL);
      await waitForSelection(app, night, night[below - c - 1]);
      await press(app, Key.ESCAPE);
      await waitForSelection(app, [], night[below - c - 1]);
      await assertNoErrorToast(app);
    }));

  test("the cell menu moves the selected frames to the darks list", () =>
    scenario("grid-menu", async (app) => {
      await openFrames(app, "#open-images", night);
      await waitForScanned(app, night.length);
      await waitForVisibleThumbs(app);
      const menuItems = () => read(app, `return document.querySelector(".menuback") === null ? null
        : [...document.querySelectorAll("#cell-menu button")].map((b) => b.textContent);`);

      // A right-click on a cell outside the selection selects it alone.
      await clickCell(app, night[0]);
      await clickCell(app, night[1], Key.SHIFT);
      await waitForSelection(app, [night[0], night[1]], night[1]);
      await app.driver.actions({ async: true }).contextClick(await cell(app, night[4])).perform();
      assert.deepEqual(await waitFor(menuItems, "the cell menu"), ["Move to darks: 1"]);
      await waitForSelection(app, [night[4]], night[4]);
      await click(app, ".menuback");
      await waitFor(async () => (await menuItems()) === null, "the menu to close");

      // On a selected cell it keeps the selection; Esc closes the menu and nothing else.
      await clickCell(app, night[0]);
      await clickCell(app, night[1], Key.SHIFT);
      await app.driver.actions({ async: true }).contextClick(await cell(app, night[1])).perform();
      assert.deepEqual(await waitFor(menuItems, "the cell menu"), ["Move to darks: 2"]);
      await press(app, Key.ESCAPE);
      await waitFor(async () => (await menuItems()) === null, "the menu to close");
      await waitForSelection(app, [night[0], night[1]], night[1]);

      await app.driver.actions({ async: true }).contextClick(await cell(app, night[1])).perform();
      await waitFor(menuItems, "the cell menu");
      await click(app, "#cell-menu button");
      assert.equal(await waitFor(() => infoToast(app), "the info toast"), "Frames moved: 2");
      const rest = night.slice(2);
      await waitFor(async () => JSON.stringify((await listRows(app)).map((r) => r.path)) === JSON.stringify(rest),
        "the lights without the moved frames");
      await waitForSelection(app, [], null);
      assert.equal(await bucketCount(app, "lights"), `${rest.length}/${rest.length}`);
      assert.equal(await bucketCount(app, "darks"), "2");

      await click(app, "#bucket-darks");
      const darks = await waitFor(async () => {
        const rows = await listRows(app);
        return rows.length === 2 && rows;
      }, "the darks list");
      assert.deepEqual(darks, [night[0], night[1]].map((p) => ({ path: p, status: "ok" })));
      await waitForVisibleThumbs(app);
      // No include box in Darks.
      assert.equal(await read(app, `return document.querySelectorAll("#frame-list input.pickbox").length;`), 0);
      await assertNoErrorToast(app);
    }));

  test("the loupe opens fitted, goes 1:1, pages with the arrows and closes with Esc", () =>
    scenario("grid-loupe", async (app) => {
      await openFrames(app, "#open-images", night);
      await waitForScanned(app, night.length);
      const shot = await waitForVisibleThumbs(app);
      for (const c of shot.visible) {
        assert.deepEqual(c.natural, [320, Math.round((320 * NIGHT.height) / NIGHT.width)], "a 320 thumbnail");
      }

      await app.driver.actions({ async: true }).doubleClick(await cell(app, night[1])).perform();
      const fitted = await waitForLoupe(app, 1, "fit");
      assert.match(fitted.src, /\?edge=1600&m=\d+$/);
      assert.deepEqual(fitted.natural, [1600, Math.round((1600 * NIGHT.height) / NIGHT.width)]);
      assert.equal(fitted.title, night[1]);
      const takenAt = "\\d{4}:\\d\\d:\\d\\d \\d\\d:\\d\\d:\\d\\d";
      assert.match(fitted.meta, new RegExp(`^${NIGHT.width}×${NIGHT.height} · ${takenAt} · 2/12$`));
      assert.equal(fitted.include, "Exclude from stack");
      await app.screenshot("grid-loupe-fit");

      // A click in the middle of the fitted picture: 1:1 at full size, that point in the middle.
      await click(app, "#loupe-fit");
      const full = await waitForLoupe(app, 1, "1:1");
      assert.match(full.src, /\?edge=16384&m=\d+$/);
      assert.deepEqual(full.natural, [NIGHT.width, NIGHT.height]);
      assert.deepEqual(full.size, [`${NIGHT.width}px`, `${NIGHT.height}px`]);
      const [bw, bh] = full.box;
      const expected = [bw / 2 - NIGHT.width / 2, bh / 2 - NIGHT.height / 2];
      assert.ok(Math.abs(full.pan[0] - expected[0]) <= 2 && Math.abs(full.pan[1] - expected[1]) <= 2,
        `pan ${full.pan} in a box of ${full.box}`);
      await app.screenshot("grid-loupe-1to1");
      // A click that does not drag goes back to fitted.
      await click(app, "#loupe-zoom");
      await waitForLoupe(app, 1, "fit");

      await click(app, "#loupe-fit");
      await waitForLoupe(app, 1, "1:1");
      await press(app, Key.ARROW_RIGHT);
      await waitForLoupe(app, 2, "fit");
      for (const index of [1, 0, night.length - 1]) {
        await press(app, Key.ARROW_LEFT);
        await waitForLoupe(app, index, "fit");
      }
      await press(app, Key.ARROW_RIGHT);
      await waitForLoupe(app, 0, "fit");
      await press(app, Key.ARROW_LEFT);
      await waitForLoupe(app, night.length - 1, "fit");

      // Closed, the grid's focus is the frame shown last; the arrows went to the loupe alone.
      await press(app, Key.ESCAPE);
      await waitFor(async () => (await loupeState(app)) === null, "the loupe to close");
      await waitForSelection(app, [night[1]], night.at(-1));

      // Enter on a focused cell opens it as well.
      await clickCell(app, night[3]);
      await waitForSelection(app, [night[3]], night[3]);
      await press(app, Key.ENTER);
      await waitForLoupe(app, 3, "fit");
      await click(app, "#loupe-close");
      await waitFor(async () => (await loupeState(app)) === null, "the loupe to close");
      assert.deepEqual(names((await listRows(app)).map((r) => r.path)), names(night));
      await assertNoErrorToast(app);
    }));
});
