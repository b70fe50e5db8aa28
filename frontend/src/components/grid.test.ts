// The thumbnail grid, its cell menu and the loupe as the user meets them, in the real view.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import type { FrameInfo, QaResultDto } from "../lib/backend";
import { frames } from "../lib/frames.svelte";
import { grid } from "../lib/grid.svelte";
import { loupe } from "../lib/loupe.svelte";
import { page } from "../lib/page.svelte";
import { quality } from "../lib/quality.svelte";
import type { FakeTransport } from "../lib/bridge";
import { deferred, errorRow, okRow } from "../testing.svelte";
import { $, $$, text, mountApp, unmountApp } from "../testing-app";

let fake: FakeTransport;

beforeEach(() => {
  fake = mountApp({ set_look: () => 0 });
});

afterEach(unmountApp);

const cell = (path: string) => $(`.cellbox[data-path="${path}"]`)!;
const cellPaths = () => $$("#frame-list .cellbox").map((c) => c.dataset.path);
const selected = () => [...grid.selection];
const classes = (path: string) => ["sel", "cur", "off"].filter((c) => cell(path).classList.contains(c));

/** Gives the scroll box the size that happy-dom's missing layout cannot. */
function boxSize(w: number, h: number): HTMLElement {
  const box = $("#frame-list")!;
  Object.defineProperty(box, "clientWidth", { value: w, configurable: true });
  Object.defineProperty(box, "clientHeight", { value: h, configurable: true });
  window.dispatchEvent(new Event("resize"));
  flushSync();
  return box;
}

function show(rows: FrameInfo[], w = 1000, h = 600): HTMLElement {
  frames.lights = rows;
  flushSync();
  return boxSize(w, h);
}

const five = () => ["a", "b", "c", "d", "e"].map((n) => okRow(`/n/${n}.jpg`));

function key(key: string, more: KeyboardEventInit = {}, target: EventTarget = document.body): boolean {
  const e = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...more });
  target.dispatchEvent(e);
  flushSync();
  return e.defaultPrevented;
}

function mouse(target: Element, type: string, more: MouseEventInit = {}): MouseEvent {
  const e = new MouseEvent(type, { bubbles: true, cancelable: true, ...more });
  target.dispatchEvent(e);
  flushSync();
  return e;
}

/** A double-click comes after its clicks. */
function doubleClick(path: string): void {
  mouse(cell(path), "click");
  mouse(cell(path), "dblclick");
}

function pointer(target: Element, type: string, x: number, y: number): void {
  target.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, pointerId: 1, button: 0, clientX: x, clientY: y }));
  flushSync();
}

describe("virtualised grid", () => {
  const many = () => Array.from({ length: 5000 }, (_, i) => okRow(`/n/${String(i).padStart(4, "0")}.jpg`));

  it("puts only the rows near the visible part into the document, each cell at its place", () => {
    const box = show(many());
    // 6 columns, pitch 158: rows 0 to 5 of a 600 px box.
    expect(cellPaths()).toHaveLength(36);
    expect($(".canvas")!.style.height).toBe(`${32 + 834 * 158}px`);
    const c = cell("/n/0007.jpg");
    expect([c.style.transform, c.style.width, $(".canvas .thumbwrap")!.style.height]).toEqual([
      "translate(179px, 174px)",
      "153px",
      "104px",
    ]);
    const img = c.querySelector("img")!;
    expect([img.getAttribute("src"), img.alt, img.title, img.getAttribute("loading"), img.getAttribute("decoding")]).toEqual([
      "thumb://localhost/%2Fn%2F0007.jpg?edge=320&m=0",
      "0007.jpg",
      "/n/0007.jpg",
      "lazy",
      "async",
    ]);

    box.scrollTop = 100 * 158;
    box.dispatchEvent(new Event("scroll"));
    flushSync();
    // Rows 98 to 105.
    expect(cellPaths()).toHaveLength(48);
    expect([cellPaths()[0], cellPaths().at(-1)]).toEqual(["/n/0588.jpg", "/n/0635.jpg"]);
    expect($('.cellbox[data-path="/n/0007.jpg"]')).toBeNull();
  });

  it("keeps a cell's element while the rendered rows change", () => {
    const box = show(many());
    const before = cell("/n/0030.jpg");
    box.scrollTop = 200;
    box.dispatchEvent(new Event("scroll"));
    flushSync();
    expect(cell("/n/0030.jpg")).toBe(before);
  });

  it("Ctrl+wheel resizes the cells within 2 to 9, a plain wheel scrolls", () => {
    const box = show(many(), 1600, 600);
    const wheel = (deltaY: number, ctrlKey: boolean) => {
      const e = new WheelEvent("wheel", { deltaY, bubbles: true, cancelable: true });
      // happy-dom's WheelEvent lacks the modifier keys.
      Object.defineProperty(e, "ctrlKey", { value: ctrlKey });
      box.dispatchEvent(e);
      flushSync();
      return e.defaultPrevented;
    };
    expect([wheel(-100, true), grid.gridStep]).toEqual([true, 6]);
    for (let i = 0; i < 5; i++) wheel(-100, true);
    expect(grid.gridStep).toBe(9);
    // Two 779 px columns ask for the large edge.
    expect(cell("/n/0000.jpg").querySelector("img")!.getAttribute("src")).toContain("?edge=1280&");
    expect(cellPaths()).toHaveLength(8);
    expect([wheel(40, true), grid.gridStep]).toEqual([true, 8]);
    expect([wheel(-100, false), grid.gridStep]).toEqual([false, 8]);
  });

  it("the strip counts the shown list and the selection, and its slider sets the size", async () => {
    show([...five(), errorRow("/n/x.gif", "image format is not supported as input")]);
    quality.excluded = new Set(["/n/a.jpg", "/gone.jpg"]);
    grid.setSelection(["/n/b.jpg", "/n/c.jpg"]);
    const answer = deferred<FrameInfo[]>();
    fake.on("scan_paths", () => answer.promise);
    const scan = frames.scanIntoBucket(["/more"]);
    flushSync();
    expect(text(".stripl")).toBe("frames: 6 · excluded: 2 · 1 with errors · Selected: 2 · scanning…");
    answer.resolve([]);
    await scan;
    flushSync();
    expect(text(".stripl")).toBe("frames: 6 · excluded: 2 · 1 with errors · Selected: 2");
    expect($(".stripl .err")?.textContent).toBe("1 with errors");
    const label = $("label.stripr.stripsize")!;
    expect([label.title, label.textContent]).toEqual(["Thumbnail size in the grid · Ctrl + wheel — grid size · double-click — loupe", "Grid size"]);
    const slider = $<HTMLInputElement>("#grid-size")!;
    expect([slider.min, slider.max, slider.step, slider.value]).toEqual(["2", "9", "1", "5"]);
    slider.value = "8";
    slider.dispatchEvent(new Event("input", { bubbles: true }));
    flushSync();
    expect([grid.gridStep, cell("/n/a.jpg").style.width]).toEqual([8, `${Math.floor((1000 - 32 - 20) / 3)}px`]);
    // Darks counts no exclusions.
    frames.darks = [okRow("/d/1.jpg")];
    frames.switchBucket("darks");
    flushSync();
    expect(text(".stripl")).toBe("frames: 1 · excluded: 0 · 0 with errors · Selected: 0");
  });

  it("shows error rows as bad cells with the message, without thumbnail, include box or loupe", () => {
    show([okRow("/n/a.jpg", { width: 4000, height: 3000, taken_at: "2024:06:11 22:00:00" }), errorRow("/n/x.gif", "unsupported file type")]);
    const bad = cell("/n/x.gif");
    expect([bad.dataset.status, bad.querySelector(".thumb.badthumb")?.getAttribute("title"), bad.querySelector("img, .pickbox")]).toEqual([
      "error",
      "/n/x.gif\nunsupported file type",
      null,
    ]);
    expect(text('.cellbox[data-path="/n/a.jpg"] .cap')).toBe("a.jpg 4000×3000 ✕");
    expect(cell("/n/a.jpg").querySelector("img")!.title).toBe("/n/a.jpg\n2024:06:11 22:00:00");
    mouse(bad, "dblclick");
    expect($("#loupe")).toBeNull();
  });
});

describe("mouse selection", () => {
  it("click selects one, Ctrl+click toggles, Shift+click takes the range from the anchor", () => {
    show(five());
    mouse(cell("/n/b.jpg"), "click");
    expect([selected(), classes("/n/b.jpg"), cell("/n/b.jpg").getAttribute("aria-selected")]).toEqual([
      ["/n/b.jpg"],
      ["sel", "cur"],
      "true",
    ]);
    mouse(cell("/n/d.jpg"), "click", { ctrlKey: true });
    expect(selected()).toEqual(["/n/b.jpg", "/n/d.jpg"]);
    mouse(cell("/n/b.jpg"), "click", { metaKey: true });
    expect([selected(), grid.selectionAnchor]).toEqual([["/n/d.jpg"], "/n/b.jpg"]);
    mouse(cell("/n/e.jpg"), "click", { shiftKey: true });
    expect([selected(), grid.focusPath, cell("/n/c.jpg").getAttribute("aria-selected")]).toEqual([
      ["/n/b.jpg", "/n/c.jpg", "/n/d.jpg", "/n/e.jpg"],
      "/n/e.jpg",
      "true",
    ]);
  });

  it("✕ removes the frame and leaves the selection and focus untouched", () => {
    show(five());
    mouse(cell("/n/b.jpg"), "click");
    mouse(cell("/n/c.jpg"), "click", { ctrlKey: true });
    (cell("/n/d.jpg").querySelector("button.x") as HTMLButtonElement).click();
    flushSync();
    expect([cellPaths(), selected(), grid.focusPath]).toEqual([["/n/a.jpg", "/n/b.jpg", "/n/c.jpg", "/n/e.jpg"], ["/n/b.jpg", "/n/c.jpg"], "/n/c.jpg"]);
  });

  it("the include box excludes a multi-selection that holds it, else its own frame", () => {
    show(five());
    const box = (p: string) => cell(p).querySelector<HTMLInputElement>("input.pickbox")!;
    expect([box("/n/a.jpg").checked, box("/n/a.jpg").title]).toEqual([true, "Exclude from stack"]);
    mouse(cell("/n/a.jpg"), "click");
    mouse(cell("/n/b.jpg"), "click", { ctrlKey: true });
    box("/n/b.jpg").click();
    flushSync();
    // The box's click does not reach the cell: the selection stays.
    expect([[...quality.excluded], selected()]).toEqual([["/n/a.jpg", "/n/b.jpg"], ["/n/a.jpg", "/n/b.jpg"]]);
    expect([box("/n/a.jpg").checked, box("/n/a.jpg").title, classes("/n/a.jpg")]).toEqual([false, "Return to stack", ["sel", "off"]]);
    box("/n/e.jpg").click();
    flushSync();
    expect([...quality.excluded]).toEqual(["/n/a.jpg", "/n/b.jpg", "/n/e.jpg"]);
    expect($("#bucket-lights .n")!.textContent).toBe("2/5");
    // Darks have no include box.
    frames.darks = [okRow("/d/1.jpg")];
    frames.switchBucket("darks");
    flushSync();
    expect($(".pickbox")).toBeNull();
  });

  it("shows the flagged, unreadable or good badge from the graded rows", () => {
    show(five());
    const row = (path: string, flags: QaResultDto["flags"], message: string | null = null): [string, QaResultDto] => [
      path,
      { path, flags, score: 40.4, star_count: 12, hfd: 3, message },
    ];
    quality.qaResults = new Map([
      row("/n/a.jpg", ["wind", "cloud"]),
      row("/n/b.jpg", []),
      row("/n/d.jpg", [], "the JPEG data ends early"),
    ]);
    flushSync();
    const badge = (p: string) => {
      const b = cell(p).querySelector<HTMLElement>(".qabadge, .okbadge");
      return b && [b.className, b.textContent, b.title];
    };
    expect([badge("/n/a.jpg"), badge("/n/b.jpg"), badge("/n/c.jpg"), badge("/n/d.jpg")]).toEqual([
      ["qabadge", "▲", "wind, clouds · score 40 · stars 12"],
      ["okbadge", "✓", "All good · score 40 · stars 12"],
      null,
      ["qabadge", "●", "Unreadable: the JPEG data ends early"],
    ]);
  });
});

describe("grid keys", () => {
  it("arrows move the focus and select, Shift extends, Ctrl keeps the selection", () => {
    show(five());
    expect(key("ArrowRight")).toBe(true);
    // Without a focus the first frame takes it.
    expect([grid.focusPath, selected()]).toEqual(["/n/a.jpg", ["/n/a.jpg"]]);
    key("ArrowRight", { shiftKey: true });
    key("ArrowRight", { shiftKey: true });
    expect([grid.focusPath, selected(), grid.selectionAnchor]).toEqual(["/n/c.jpg", ["/n/a.jpg", "/n/b.jpg", "/n/c.jpg"], "/n/a.jpg"]);
    key("ArrowLeft", { ctrlKey: true });
    expect([grid.focusPath, selected().length, classes("/n/b.jpg")]).toEqual(["/n/b.jpg", 3, ["sel", "cur"]]);
    // Held within the list.
    key("ArrowDown");
    expect([grid.focusPath, selected()]).toEqual(["/n/e.jpg", ["/n/e.jpg"]]);
    key("ArrowUp");
    expect(grid.focusPath).toBe("/n/a.jpg");
    key(" ", { ctrlKey: true });
    expect(selected()).toEqual([]);
    key(" ", { metaKey: true });
    expect(selected()).toEqual(["/n/a.jpg"]);
  });

  it("scrolls the focus row into view", () => {
    const box = show(Array.from({ length: 600 }, (_, i) => okRow(`/n/${String(i).padStart(3, "0")}.jpg`)));
    // Six steps down from no focus: index 30, row 5 at 806 px, ends 16 px above the bottom.
    for (let i = 0; i < 6; i++) key("ArrowDown");
    expect([grid.focusPath, box.scrollTop]).toEqual(["/n/030.jpg", 806 + 158 - 600 + 16]);
    key("ArrowUp", { ctrlKey: true });
    expect(box.scrollTop).toBe(380);
    box.scrollTop = 3000;
    box.dispatchEvent(new Event("scroll"));
    flushSync();
    key("ArrowRight");
    expect(box.scrollTop).toBe(16 + 4 * 158 - 16);
  });

  it("Ctrl+A selects the view list by the key's position; Esc clears, then is left alone", () => {
    show(five());
    key("ArrowRight");
    key("ф", { code: "KeyA", ctrlKey: true });
    expect([selected().length, grid.selectionAnchor]).toEqual([5, "/n/a.jpg"]);
    expect(key("Escape")).toBe(true);
    expect([selected(), grid.selectionAnchor, grid.focusPath]).toEqual([[], null, "/n/a.jpg"]);
    expect(key("Escape")).toBe(false);
  });

  it("Space excludes a mixed selection, then includes it; in Darks it does nothing", () => {
    show(five());
    quality.excluded = new Set(["/n/b.jpg"]);
    mouse(cell("/n/a.jpg"), "click");
    mouse(cell("/n/b.jpg"), "click", { shiftKey: true });
    key(" ");
    expect([...quality.excluded].sort()).toEqual(["/n/a.jpg", "/n/b.jpg"]);
    expect(text(".stripl")).toContain("excluded: 2");
    key(" ");
    expect(quality.excluded.size).toBe(0);
    // Nothing selected: the focus frame.
    key("Escape");
    key(" ");
    expect([...quality.excluded]).toEqual(["/n/b.jpg"]);
    frames.darks = [okRow("/d/1.jpg")];
    frames.switchBucket("darks");
    flushSync();
    key("ArrowRight");
    key(" ");
    expect([...quality.excluded]).toEqual(["/n/b.jpg"]);
  });

  it("keys from controls, and all keys on the Stack step, pass untouched", () => {
    show(five());
    expect(key("ArrowRight", {}, $("#grid-size")!)).toBe(false);
    expect(grid.focusPath).toBeNull();
    page.step = "stack";
    flushSync();
    expect(key("ArrowRight")).toBe(false);
    expect(grid.focusPath).toBeNull();
  });

  it("Enter opens the loupe on the focus row when it is good", () => {
    show([okRow("/n/a.jpg"), errorRow("/n/x.gif")]);
    key("ArrowRight");
    key("ArrowRight");
    key("Enter");
    expect($("#loupe")).toBeNull();
    key("ArrowLeft");
    expect(key("Enter")).toBe(true);
    expect(text("#loupe-name")).toBe("a.jpg");
  });
});

describe("cell menu", () => {
  it("a right-click on an unselected cell selects it alone; on a selected one keeps the selection", () => {
    show(five());
    mouse(cell("/n/a.jpg"), "click");
    mouse(cell("/n/b.jpg"), "click", { ctrlKey: true });
    const e = mouse(cell("/n/d.jpg"), "contextmenu", { clientX: 1014, clientY: 100 });
    expect([e.defaultPrevented, selected(), text("#cell-menu")]).toEqual([true, ["/n/d.jpg"], "Move to darks: 1"]);
    // 10 px from the window's right edge, its right side stands 8 px inside.
    expect([$("#cell-menu")!.style.left, $("#cell-menu")!.style.top]).toEqual([`${window.innerWidth - 248}px`, "100px"]);
    mouse($(".menuback")!, "click");
    expect($("#cell-menu")).toBeNull();
    mouse(cell("/n/e.jpg"), "click", { shiftKey: true });
    mouse(cell("/n/e.jpg"), "contextmenu", { clientX: 10, clientY: 10 });
    expect([selected(), text("#cell-menu")]).toEqual([["/n/d.jpg", "/n/e.jpg"], "Move to darks: 2"]);
  });

  it("its item moves the selection to the other list", () => {
    show(five());
    mouse(cell("/n/b.jpg"), "click");
    mouse(cell("/n/c.jpg"), "click", { shiftKey: true });
    mouse(cell("/n/c.jpg"), "contextmenu");
    ($("#cell-menu button") as HTMLButtonElement).click();
    flushSync();
    expect([$("#cell-menu"), cellPaths(), frames.darks.map((r) => r.path), selected(), grid.focusPath]).toEqual([
      null,
      ["/n/a.jpg", "/n/d.jpg", "/n/e.jpg"],
      ["/n/b.jpg", "/n/c.jpg"],
      [],
      null,
    ]);
    expect(text(".toast")).toBe("Frames moved: 2 ✕");
    frames.switchBucket("darks");
    flushSync();
    mouse(cell("/n/b.jpg"), "contextmenu");
    expect(text("#cell-menu")).toBe("Move to lights: 1");
  });

  it("Esc closes it before any other handler sees the key; the grid ignores keys while it is open", () => {
    show(five());
    mouse(cell("/n/b.jpg"), "click");
    mouse(cell("/n/b.jpg"), "contextmenu");
    expect(key("ArrowRight")).toBe(false);
    expect(grid.focusPath).toBe("/n/b.jpg");
    let reached = false;
    const late = () => (reached = true);
    document.body.addEventListener("keydown", late);
    expect(key("Escape")).toBe(true);
    document.body.removeEventListener("keydown", late);
    // The grid's Esc would have cleared the selection.
    expect([reached, $("#cell-menu"), selected()]).toEqual([false, null, ["/n/b.jpg"]]);
  });

  it("a right-click or a wheel on the backdrop closes it", () => {
    show(five());
    mouse(cell("/n/a.jpg"), "contextmenu");
    const e = mouse($(".menuback")!, "contextmenu");
    expect([e.defaultPrevented, $("#cell-menu")]).toEqual([true, null]);
    mouse(cell("/n/a.jpg"), "contextmenu");
    $(".menuback")!.dispatchEvent(new WheelEvent("wheel", { bubbles: true, deltaY: 10 }));
    flushSync();
    expect($("#cell-menu")).toBeNull();
  });
});

describe("loupe", () => {
  /** The loupe's image area, with a layout size. */
  function area(w = 1000, h = 500): HTMLElement {
    const el = $(".loupeimg")!;
    Object.defineProperty(el, "clientWidth", { value: w, configurable: true });
    Object.defineProperty(el, "clientHeight", { value: h, configurable: true });
    return el;
  }

  it("opens fitted on a double-click with its details, the 1600 image over the 320 background", () => {
    show([okRow("/n/a.jpg"), okRow("/n/b.jpg", { taken_at: "2024:06:11 22:00:00", mtime: 17 }), errorRow("/n/x.gif")]);
    quality.qaResults = new Map([["/n/b.jpg", { path: "/n/b.jpg", flags: ["shift"], score: 50, star_count: 9, hfd: 1, message: null }]]);
    doubleClick("/n/b.jpg");
    const fit = $("#loupe-fit")!;
    expect([fit.getAttribute("role"), fit.getAttribute("aria-label"), fit.querySelector("img")!.getAttribute("src")]).toEqual([
      "button",
      "Show 1:1",
      "thumb://localhost/%2Fn%2Fb.jpg?edge=1600&m=17",
    ]);
    expect($(".loupeimg")!.style.backgroundImage).toContain("thumb://localhost/%2Fn%2Fb.jpg?edge=320&m=17");
    expect([text("#loupe-name"), $("#loupe-name")!.title, text("#loupe-meta"), text("#loupe-include")]).toEqual([
      "b.jpg",
      "/n/b.jpg",
      "6000×4000 · 2024:06:11 22:00:00 · ▲ shift · score 50 · stars 9 · 2/2",
      "Exclude from stack",
    ]);
  });

  it("a click shows 1:1 with the clicked point in the middle; a drag pans within the picture", () => {
    show(five());
    doubleClick("/n/a.jpg");
    area();
    // The fitted 6000×4000 picture takes 750×500 from x = 125; its middle is at (500, 250).
    mouse($("#loupe-fit")!, "click", { clientX: 500, clientY: 250 });
    const img = () => $<HTMLImageElement>("#loupe-zoom img")!;
    expect([img().getAttribute("src"), img().style.width, img().style.height, img().style.transform]).toEqual([
      "thumb://localhost/%2Fn%2Fa.jpg?edge=16384&m=0",
      "6000px",
      "4000px",
      "translate(-2500px, -1750px)",
    ]);
    const zoom = $("#loupe-zoom")!;
    pointer(zoom, "pointerdown", 100, 100);
    pointer(zoom, "pointermove", 103, 101);
    pointer(zoom, "pointermove", 400, 9100);
    // Clamped: the picture always covers the box.
    expect(img().style.transform).toBe("translate(-2200px, 0px)");
    pointer(zoom, "pointerup", 400, 9100);
    expect(loupe.oneToOne).toBe(true);
    // A release that did not move is a click: fitted again.
    pointer(zoom, "pointerdown", 10, 10);
    pointer(zoom, "pointermove", 13, 12);
    pointer(zoom, "pointerup", 13, 12);
    expect([loupe.oneToOne, $("#loupe-fit") !== null]).toEqual([false, true]);
    // A click off the picture is held to its edge; Enter centres it.
    mouse($("#loupe-fit")!, "click", { clientX: 0, clientY: 0 });
    expect(img().style.transform).toBe("translate(0px, 0px)");
    loupe.fit();
    flushSync();
    area();
    key("Enter", {}, $("#loupe-fit")!);
    expect(img().style.transform).toBe("translate(-2500px, -1750px)");
  });

  it("a picture smaller than the box stands centred at 1:1", () => {
    show([okRow("/n/s.jpg", { width: 400, height: 300 })]);
    doubleClick("/n/s.jpg");
    area();
    key(" ", {}, $("#loupe-fit")!);
    expect($<HTMLImageElement>("#loupe-zoom img")!.style.transform).toBe("translate(300px, 100px)");
  });

  it("pages through the good frames with wrapping, always fitted; the grid keys rest meanwhile", () => {
    show([...five(), errorRow("/n/x.gif")]);
    doubleClick("/n/e.jpg");
    mouse($("#loupe-fit")!, "click");
    expect(text("#loupe-meta")).toBe("6000×4000 · 5/5");
    expect(key("ArrowRight")).toBe(true);
    expect([text("#loupe-name"), text("#loupe-meta"), loupe.oneToOne]).toEqual(["a.jpg", "6000×4000 · 1/5", false]);
    key("ArrowLeft");
    key("ArrowLeft");
    expect(text("#loupe-name")).toBe("d.jpg");
    // The grid's focus did not follow the arrows.
    expect(grid.focusPath).toBe("/n/e.jpg");
  });

  it("Esc closes it, giving the grid's focus the frame shown last; the selection stays", () => {
    show(five());
    doubleClick("/n/b.jpg");
    key("ArrowRight");
    expect(key("Escape")).toBe(true);
    expect([$("#loupe"), grid.focusPath, selected()]).toEqual([null, "/n/c.jpg", ["/n/b.jpg"]]);
  });

  it("closes on its ✕ and on a click pressed on the overlay itself, not on a click from the bar", () => {
    show(five());
    mouse(cell("/n/a.jpg"), "dblclick");
    const overlay = $("#loupe")!;
    pointer($(".loupebar")!, "pointerdown", 5, 5);
    mouse(overlay, "click");
    expect($("#loupe")).not.toBeNull();
    pointer(overlay, "pointerdown", 5, 5);
    mouse(overlay, "click");
    expect($("#loupe")).toBeNull();
    mouse(cell("/n/a.jpg"), "dblclick");
    ($("#loupe-close") as HTMLButtonElement).click();
    flushSync();
    expect($("#loupe")).toBeNull();
  });

  it("closes by itself when its include button takes the frame out of the excluded view", () => {
    show(five());
    quality.excluded = new Set(["/n/b.jpg", "/n/d.jpg"]);
    quality.viewFilter = "excluded";
    flushSync();
    doubleClick("/n/d.jpg");
    expect([text("#loupe-include"), text("#loupe-meta")]).toEqual(["Return to stack", "6000×4000 · 2/2"]);
    ($("#loupe-include") as HTMLButtonElement).click();
    flushSync();
    // The frame left the view list: the focus goes to its first row.
    expect([$("#loupe"), [...quality.excluded], grid.focusPath, cellPaths()]).toEqual([null, ["/n/b.jpg"], "/n/b.jpg", ["/n/b.jpg"]]);
  });

  it("shows no include button in Darks", () => {
    frames.darks = [okRow("/d/1.jpg")];
    frames.switchBucket("darks");
    show([]);
    doubleClick("/d/1.jpg");
    expect([text("#loupe-name"), $("#loupe-include")]).toEqual(["1.jpg", null]);
  });
});
