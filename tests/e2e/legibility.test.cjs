// What the window shows, in every language, in both themes and at both window sizes: every
// text fits its box, every enabled text reaches 4.5:1 against what lies behind it, and no list
// names an option twice. Walks the Frames step, the loupe, the trails and time-lapse dialogs and
// the Stack step after a run, and keeps a screenshot of each view.
"use strict";

const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { waitFor, windowIds } = require("./lumivane.cjs");
const { choose, click, openFrames, press, read, scenario, skygenSeries, waitForScanned } = require("./page.cjs");

const LANGUAGES = ["en", "ru", "es", "de"];
const THEMES = ["light", "dark"];
// The narrowest window, the default one, and a common laptop screen, on which a window manager
// holds the window to the screen's 768 rows whatever its minimum height (in German, whose texts
// are the longest).
const SIZES = [
  { width: 1024, height: 880, languages: LANGUAGES },
  { width: 1280, height: 880, languages: LANGUAGES },
  { width: 1366, height: 768, languages: ["de"] },
];
const MIN_CONTRAST = 4.5;
const WINDOW_MIN_HEIGHT = 880;

// Runs in the page: the faults of what is on screen now, one text each. A text overflows when
// its box scrolls (a clipped or spilling text) and is not a scroll area itself; a cut file
// name is fine where it keeps its end and the whole name is its tooltip. Contrast composites
// the element's colour and opacity over every background beneath it, down to the page; a
// picture behind counts as the night-photo colour.
const INSPECT = String.raw`
  const where = arguments[0];
  const problems = [];
  const PHOTO = [5, 7, 15, 1];
  const parse = (text) => {
    const m = /rgba?\(([^)]+)\)/.exec(text);
    if (!m) return [0, 0, 0, 0];
    const p = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (top, bottom) => {
    const a = top[3] + bottom[3] * (1 - top[3]);
    if (a === 0) return [0, 0, 0, 0];
    const mix = (i) => (top[i] * top[3] + bottom[i] * bottom[3] * (1 - top[3])) / a;
    return [mix(0), mix(1), mix(2), a];
  };
  const luminance = (c) => {
    const lin = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2]);
  };
  const ratio = (a, b) => {
    const [x, y] = [luminance(a), luminance(b)];
    return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
  };
  const name = (el) => {
    const id = el.id ? "#" + el.id : "";
    const cls = typeof el.className === "string" && el.className ? "." + el.className.trim().split(/\s+/).join(".") : "";
    return el.tagName.toLowerCase() + id + cls + ' "' + (el.textContent || "").trim().slice(0, 40) + '"';
  };
  const shown = (el) => {
    const s = getComputedStyle(el);
    return el.getClientRects().length > 0 && s.visibility !== "hidden" && s.display !== "none";
  };
  const ownText = (el) => [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== "");
  const scrolls = (s) => /(auto|scroll)/.test(s.overflowX + s.overflowY);
  // What shows an unusable or inactive state on purpose: held to no contrast.
  const inactive = (el) => el.closest(":disabled, label.off, .brushhint.idle") !== null ||
    (el.closest("label") !== null && el.closest("label").querySelector(":disabled") !== null);
  const backdrop = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.backgroundImage !== "none" || e.classList.contains("loupeimg")) { layers.push(PHOTO); break; }
      const c = parse(s.backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    let base = [255, 255, 255, 1];
    for (let i = layers.length - 1; i >= 0; i--) base = over(layers[i], base);
    return base;
  };
  const opacity = (el) => {
    let o = 1;
    for (let e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
    return o;
  };
  const canvas = document.createElement("canvas").getContext("2d");
  const px = (v) => parseFloat(v) || 0;
  // The box an element's own content is laid out in.
  const inner = (e) => {
    const r = e.getBoundingClientRect();
    const s = getComputedStyle(e);
    return { left: r.left + px(s.borderLeftWidth) + px(s.paddingLeft), right: r.right - px(s.borderRightWidth) - px(s.paddingRight),
             top: r.top + px(s.borderTopWidth) + px(s.paddingTop), bottom: r.bottom - px(s.borderBottomWidth) - px(s.paddingBottom) };
  };
  // Where the element's own text lies, as laid out (before any ellipsis); null without any.
  const textLines = (e) => {
    const range = document.createRange();
    let found = null;
    for (const n of e.childNodes) {
      if (n.nodeType !== 3 || n.textContent.trim() === "") continue;
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) {
        if (r.width === 0) continue;
        found = found === null ? { left: r.left, right: r.right } :
          { left: Math.min(found.left, r.left), right: Math.max(found.right, r.right) };
      }
    }
    return found;
  };

  for (const el of document.body.querySelectorAll("*")) {
    if (!shown(el)) continue;
    const s = getComputedStyle(el);
    if (el instanceof HTMLSelectElement) {
      const texts = [...el.options].map((o) => o.textContent.trim());
      const twice = texts.filter((t, i) => texts.indexOf(t) !== i);
      if (twice.length > 0) problems.push(where + ": " + name(el) + " names " + JSON.stringify(twice[0]) + " twice");
      const picked = el.options[el.selectedIndex];
      if (picked) {
        canvas.font = s.font;
        const room = el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight) - 16;
        if (canvas.measureText(picked.textContent).width > room + 1) {
          problems.push(where + ": " + name(el) + " is too narrow for " + JSON.stringify(picked.textContent));
        }
      }
    }
    if (!ownText(el) && !(el instanceof HTMLSelectElement)) continue;
    if (s.display !== "inline" && !scrolls(s)) {
      // A centred text spills to both sides, and the scroll size sees only one: its own lines
      // are held against the content box as well.
      const lines = textLines(el);
      const box = inner(el);
      const spills = lines !== null && !(el instanceof HTMLSelectElement) &&
        (lines.right - lines.left > box.right - box.left + 1 || lines.left < box.left - 1 || lines.right > box.right + 1);
      const wide = el.scrollWidth > el.clientWidth + 1 || spills;
      const tall = el.scrollHeight > el.clientHeight + 1;
      const titled = el.closest("[title]");
      const cutName = s.textOverflow === "ellipsis" && titled !== null && el.closest("button, label") === null &&
        titled.title.endsWith(el.parentElement.textContent.trim());
      if ((wide || tall) && !cutName) {
        problems.push(where + ": " + name(el) + " overflows its box (" + el.scrollWidth + "×" + el.scrollHeight +
          " in " + el.clientWidth + "×" + el.clientHeight + ")");
      }
    }
    if (inactive(el)) continue;
    const colour = parse(s.color);
    colour[3] *= opacity(el);
    if (colour[3] === 0) continue; // faded out: not shown now
    const back = backdrop(el);
    const seen = ratio(over(colour, back), back);
    if (seen < ${MIN_CONTRAST}) {
      problems.push(where + ": " + name(el) + " has contrast " + seen.toFixed(2) + ":1 (" + s.color + " on rgb(" +
        back.slice(0, 3).map(Math.round).join(", ") + "))");
    }
  }
  // Every control whole: inside its parent's box (a grid cell too narrow lets it stick out), and
  // inside every box that clips it, unless that box scrolls it into view, the window included.
  // The column scrolls only where a screen holds the window below its minimum height: at the
  // window's own sizes it shows every control at once. What lies beneath a dialog is not the
  // user's to reach.
  const ownSize = innerHeight >= ${WINDOW_MIN_HEIGHT};
  const sticksOut = (r, box, x, y) => (x && (r.left < box.left - 1 || r.right > box.right + 1)) ||
    (y && (r.top < box.top - 1 || r.bottom > box.bottom + 1));
  const modal = [...document.querySelectorAll(".modal, .loupe")].filter(shown).pop();
  for (const el of document.body.querySelectorAll("button, select, input, textarea, label.chk")) {
    if (!shown(el) || (modal && !modal.contains(el))) continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    const s = getComputedStyle(el);
    const parent = el.parentElement;
    if (!/(absolute|fixed)/.test(s.position) && s.display !== "inline" && parent &&
        sticksOut(r, inner(parent), true, true)) {
      const p = inner(parent);
      problems.push(where + ": " + name(el) + " sticks out of its box (" + Math.round(r.width) + "×" + Math.round(r.height) +
        " at " + Math.round(r.left - p.left) + "," + Math.round(r.top - p.top) + " in " +
        Math.round(p.right - p.left) + "×" + Math.round(p.bottom - p.top) + ")");
    }
    let [x, y] = [true, true];
    let cut = null;
    for (let e = parent; e && e !== document.documentElement && (x || y); e = e.parentElement) {
      const es = getComputedStyle(e);
      const column = ownSize && e.classList.contains("col");
      const scrollX = !column && /(auto|scroll)/.test(es.overflowX);
      const scrollY = !column && /(auto|scroll)/.test(es.overflowY);
      if (es.overflowX !== "visible" || es.overflowY !== "visible") {
        const box = e.getBoundingClientRect();
        if (!cut && sticksOut(r, box, x && !scrollX, y && !scrollY)) cut = e;
      }
      if (scrollX) x = false;
      if (scrollY) y = false;
      if (es.position === "fixed") break;
    }
    if (!cut && sticksOut(r, { left: 0, top: 0, right: innerWidth, bottom: innerHeight }, x, y)) cut = "the window";
    if (cut) {
      problems.push(where + ": " + name(el) + " is cut by " + (cut === "the window" ? cut : name(cut)) + " (" +
        [r.left, r.top, r.right, r.bottom].map(Math.round).join(",") + ")");
    }
  }
  // A file name shows as it is, its spaces too: an uncut caption is as wide as its name.
  for (const cap of document.querySelectorAll(".capname[title]")) {
    const [head, tail] = cap.children;
    if (!shown(cap) || !head || !tail || head.scrollWidth > head.clientWidth) continue;
    canvas.font = getComputedStyle(cap).font;
    const whole = canvas.measureText(cap.title).width;
    const laid = head.getBoundingClientRect().width + tail.getBoundingClientRect().width;
    if (Math.abs(whole - laid) > 1.5) {
      problems.push(where + ": the caption of " + JSON.stringify(cap.title) + " is " + laid.toFixed(1) +
        " px wide for a name of " + whole.toFixed(1) + " px");
    }
  }
  // The keyboard's place: the focus ring against the column it is drawn on.
  const focused = document.activeElement;
  if (focused && focused !== document.body && focused.matches(":focus-visible")) {
    const s = getComputedStyle(focused);
    const ring = parse(s.outlineColor);
    const back = backdrop(focused.parentElement || focused);
    if (s.outlineStyle !== "none" && ratio(over(ring, back), back) < 3) {
      problems.push(where + ": the focus ring of " + name(focused) + " has contrast under 3:1");
    }
  }
  return problems;`;

let work;
let frames = [];

async function inspect(app, where) {
  // WebDriver's pointer is the page's alone; the toolkit shows the tooltips it raises at the real
  // pointer, which is parked outside the window so that they leave the screenshots.
  execFileSync("xdotool", ["mousemove", "1599", "1199"]);
  await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => requestAnimationFrame(() => done()));`);
  const problems = await read(app, INSPECT, where);
  await app.screenshot(`legibility-${where}`);
  return problems;
}

async function setTheme(app, theme) {
  for (let i = 0; i < 3; i++) {
    if ((await read(app, "return document.documentElement.dataset.theme ?? 'system';")) === theme) return;
    await click(app, "#theme");
  }
  assert.fail(`the theme button never reached ${theme}`);
}

async function showStep(app, step) {
  await click(app, `#tab-${step}`);
  await waitFor(() => read(app, `return document.getElementById("tab-" + arguments[0]).classList.contains("active");`, step),
    `the ${step} step`);
}

async function closeDialog(app, selector) {
  await press(app, "\uE00C");
  await waitFor(async () => !(await read(app, `return !!document.querySelector(arguments[0]);`, selector)),
    `${selector} to close`);
}

/** Every view of the walk, each inspected once; answers the faults found. */
async function walkViews(app, tag) {
  const found = [];
  await showStep(app, "frames");
  found.push(...(await inspect(app, `${tag}-frames`)));

  const cell = await app.driver.findElement({ css: "#frame-list .cellbox" });
  await app.driver.actions({ async: true }).doubleClick(cell).perform();
  await waitFor(() => read(app, `return !!document.getElementById("loupe-name");`), "the loupe");
  found.push(...(await inspect(app, `${tag}-loupe`)));
  await closeDialog(app, "#loupe");

  await click(app, "#streak-params");
  await waitFor(() => read(app, `return !!document.querySelector(".streakbox");`), "the trails dialog");
  found.push(...(await inspect(app, `${tag}-trails`)));
  await closeDialog(app, ".streakbox");

  await click(app, "#timelapse-open");
  await waitFor(() => read(app, `const s = document.getElementById("video-size");
    return !!s && !s.options[0].textContent.endsWith("px");`), "the time-lapse dialog with its sizes");
  found.push(...(await inspect(app, `${tag}-timelapse`)));
  await closeDialog(app, "#timelapse-dialog");

  await showStep(app, "stack");
  // With a brush in hand, so its hint is shown at full strength.
  if (!(await read(app, `return document.getElementById("brush-trail").classList.contains("on");`))) {
    await click(app, "#brush-trail");
  }
  found.push(...(await inspect(app, `${tag}-stack`)));
  // The keyboard's focus ring, on a control of the column.
  await read(app, `document.getElementById("brush-trail").focus();`);
  await press(app, "\uE004");
  found.push(...(await inspect(app, `${tag}-focus`)));
  return found;
}

/**
 * Gives the page `width` × `height`. Below the window's minimum height the window is resized as
 * a window manager does on a smaller screen, past the size hints the toolkit keeps to.
 */
async function setWindowSize(app, { width, height }) {
  await app.driver.manage().window().setRect({ width, height });
  const fits = async () => {
    const [w, h] = await read(app, "return [innerWidth, innerHeight];");
    return w === width && h === height;
  };
  if (await fits()) return;
  for (const id of windowIds(app.pid())) {
    execFileSync("xdotool", ["windowsize", id, String(width), String(height)]);
  }
  await waitFor(fits, `a page of ${width}×${height}`);
}

/** The check itself: a control 2 px wider than its box, either way, is a fault it names. */
async function assertTheCheckSeesTwoPixels(app) {
  const twoPixelsOver = {
    // The centred text 2 px wider than the button's content box, 1 px past each side.
    text: `const b = document.getElementById("about");
      const range = document.createRange();
      range.selectNodeContents(b);
      const text = range.getBoundingClientRect().width;
      const border = parseFloat(getComputedStyle(b).borderLeftWidth);
      const width = b.getBoundingClientRect().width;
      b.style.width = width + "px";
      b.style.paddingLeft = b.style.paddingRight = (width - 2 * border - text + 2) / 2 + "px";`,
    // The button 2 px wider than its cell of the row.
    cell: `document.getElementById("about").style.marginRight = "-2px";`,
  };
  for (const [what, script] of Object.entries(twoPixelsOver)) {
    await read(app, script);
    const found = await inspect(app, `check-${what}`);
    await read(app, `document.getElementById("about").removeAttribute("style");`);
    assert.ok(found.some((p) => p.includes("button#about")), `a ${what} 2 px over goes unseen: ${found}`);
  }
}

/** Every window size, theme and language through every view; adds the faults to `problems`. */
async function walkEverything(app, problems) {
  for (const size of SIZES) {
    await setWindowSize(app, size);
    for (const theme of THEMES) {
      await setTheme(app, theme);
      for (const language of size.languages) {
        await choose(app, "language", language);
        problems.push(...(await walkViews(app, `${language}-${theme}-${size.width}x${size.height}`)));
      }
    }
    // The theme button's third label, "system", in every language.
    await setTheme(app, "system");
    await showStep(app, "frames");
    for (const language of size.languages) {
      await choose(app, "language", language);
      problems.push(...(await inspect(app, `${language}-system-${size.width}x${size.height}-frames`)));
    }
  }
}

describe("what the window shows", () => {
  before(() => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), "lumivane-e2e-legible-"));
    // A size under the larger video edges, names long enough to be cut under a thumbnail, and
    // one whose caption is split at a space.
    const made = skygenSeries(path.join(work, "night"), { frames: 4, width: 1600, height: 1067, seed: 5 });
    frames = made.map((file, i) => {
      const name = i === 3 ? "odd size ünï.jpg" : `night_over_the_lake_2026-08-12_frame_${String(i).padStart(4, "0")}.jpg`;
      fs.renameSync(file, path.join(work, name));
      return path.join(work, name);
    });
  });
  after(() => {
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  test("every text fits, reads at 4.5:1 and is named once, in four languages, two themes, two sizes", () =>
    scenario("legibility", async (app) => {
      await openFrames(app, "#open-images", frames);
      await waitForScanned(app, frames.length);
      // Graded frames carry their badges over the thumbnails.
      await click(app, "#analyze");
      await waitFor(() => read(app, `return document.querySelectorAll("#frame-list .okbadge, #frame-list .qabadge").length
        === arguments[0] && !document.getElementById("analyze").disabled;`, frames.length), "the grades", 60000);
      await click(app, "#stack-go");
      await waitFor(() => read(app, `const p = document.querySelector("#run-progress");
        return p && p.dataset.running === "false" && p.dataset.ready === "true";`), "the run's result", 60000);
      await waitFor(() => read(app, `return !document.getElementById("brush-trail").disabled;`), "the brushes");

      const problems = [];
      try {
        await assertTheCheckSeesTwoPixels(app);
        await walkEverything(app, problems);
      } finally {
        // The language and the theme are kept for the next start: leave the defaults for the
        // scenarios that follow.
        await choose(app, "language", "en");
        await setTheme(app, "system");
      }
      assert.deepEqual(problems, [], problems.join("\n"));
    }));
});
