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
const { waitFor } = require("./lumivane.cjs");
const { choose, click, openFrames, press, read, scenario, skygenSeries, waitForScanned } = require("./page.cjs");

const LANGUAGES = ["en", "ru", "es", "de"];
const THEMES = ["light", "dark"];
const SIZES = [
  { width: 1024, height: 880 },
  { width: 1280, height: 880 },
];
const MIN_CONTRAST = 4.5;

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
      const wide = el.scrollWidth > el.clientWidth + 1;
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

/** Every window size, theme and language through every view; adds the faults to `problems`. */
async function walkEverything(app, problems) {
  for (const size of SIZES) {
    await app.driver.manage().window().setRect(size);
    for (const theme of THEMES) {
      await setTheme(app, theme);
      for (const language of LANGUAGES) {
        await choose(app, "language", language);
        problems.push(...(await walkViews(app, `${language}-${theme}-${size.width}x${size.height}`)));
      }
    }
    // The theme button's third label, "system", in every language.
    await setTheme(app, "system");
    await showStep(app, "frames");
    for (const language of LANGUAGES) {
      await choose(app, "language", language);
      problems.push(...(await inspect(app, `${language}-system-${size.width}x${size.height}-frames`)));
    }
  }
}

describe("what the window shows", () => {
  before(() => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), "lumivane-e2e-legible-"));
    // A size under the larger video edges, and names long enough to be cut under a thumbnail.
    const made = skygenSeries(path.join(work, "night"), { frames: 4, width: 1600, height: 1067, seed: 5 });
    frames = made.map((file, i) => {
      const long = path.join(work, `night_over_the_lake_2026-08-12_frame_${String(i).padStart(4, "0")}.jpg`);
      fs.renameSync(file, long);
      return long;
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
