import { beforeEach, describe, expect, it } from "vitest";
import type { QaResultDto } from "./backend";
import { frames } from "./frames.svelte";
import { grid } from "./grid.svelte";
import { options } from "./options.svelte";
import { page } from "./page.svelte";
import { quality } from "./quality.svelte";
import { includeBoxChanged, includeTargets, moveSelection, selectRange, toggleTargetsIncluded, viewList } from "./view-list.svelte";
import { errorRow, freshPage, okRow } from "../testing.svelte";

const lights = (...names: string[]) => names.map((n) => (n.endsWith(".bad") ? errorRow(`/n/${n}`) : okRow(`/n/${n}`)));
const names = (paths: Iterable<string>) => [...paths].map((p) => p.slice(3));
const qa = (path: string, flags: QaResultDto["flags"] = []): [string, QaResultDto] => [
  path,
  { path, flags, score: 71.6, star_count: 320, hfd: 2, message: null },
];

beforeEach(() => {
  freshPage();
  frames.lights = lights("a", "b", "c", "d", "e", "z.bad");
});

describe("range selection", () => {
  it.each([
    // anchor, focus, clicked: selection, anchor, focus afterwards
    [null, null, "c", ["c"], "c", "c"],
    ["b", "b", "d", ["b", "c", "d"], "b", "d"],
    ["d", "d", "a", ["a", "b", "c", "d"], "d", "a"],
    // Without an anchor the focus is the start, and becomes the anchor.
    [null, "e", "c", ["c", "d", "e"], "e", "c"],
    // A start outside the view list selects the clicked frame alone.
    ["/gone", "b", "c", ["c"], "c", "c"],
  ] as const)("anchor %s, focus %s, shift+click %s", (anchor, focus, clicked, selected, newAnchor, newFocus) => {
    grid.selectionAnchor = anchor && (anchor.startsWith("/") ? anchor : `/n/${anchor}`);
    grid.focusPath = focus && `/n/${focus}`;
    selectRange(`/n/${clicked}`);
    expect([names(grid.selection), grid.selectionAnchor, grid.focusPath]).toEqual([selected, `/n/${newAnchor}`, `/n/${newFocus}`]);
  });

  it("a second range from the same anchor replaces the first", () => {
    grid.selectOnly("/n/c");
    selectRange("/n/e");
    selectRange("/n/a");
    expect(names(grid.selection)).toEqual(["a", "b", "c"]);
  });
});

describe("view list", () => {
  it("shows every Lights row, or the flagged or excluded ones by the filter; Darks whole", () => {
    quality.qaResults = new Map([qa("/n/b", ["wind"]), qa("/n/c")]);
    quality.excluded = new Set(["/n/d", "/n/z.bad", "/elsewhere"]);
    const rows = () => names(viewList.rows.map((r) => r.path));
    expect(rows()).toEqual(["a", "b", "c", "d", "e", "z.bad"]);
    quality.viewFilter = "flagged";
    expect(rows()).toEqual(["b"]);
    quality.viewFilter = "excluded";
    expect(rows()).toEqual(["d", "z.bad"]);
    frames.darks = lights("q");
    page.bucket = "darks";
    expect(rows()).toEqual(["q"]);
  });
});

describe("include targets and Space", () => {
  it("a mixed selection is excluded whole, then included whole", () => {
    quality.excluded = new Set(["/n/b"]);
    grid.setSelection(["/n/c", "/n/b", "/n/z.bad"]);
    // Ok rows only, in view-list order.
    expect(names(includeTargets())).toEqual(["b", "c"]);
    toggleTargetsIncluded();
    expect(names(quality.excluded)).toEqual(["b", "c"]);
    toggleTargetsIncluded();
    expect(quality.excluded.size).toBe(0);
  });

  it("with nothing selected acts on the focus frame, and on nothing without one", () => {
    toggleTargetsIncluded();
    expect(quality.excluded.size).toBe(0);
    grid.focusPath = "/n/d";
    toggleTargetsIncluded();
    expect(names(quality.excluded)).toEqual(["d"]);
    grid.focusPath = "/n/z.bad";
    expect(includeTargets()).toEqual([]);
  });

  it("a cell's box acts for the whole selection only when the selection holds it and more", () => {
    grid.setSelection(["/n/a", "/n/b"]);
    includeBoxChanged("/n/b", false);
    expect(names(quality.excluded)).toEqual(["a", "b"]);
    includeBoxChanged("/n/d", false);
    expect(names(quality.excluded)).toEqual(["a", "b", "d"]);
    grid.setSelection(["/n/a"]);
    includeBoxChanged("/n/a", true);
    expect(names(quality.excluded)).toEqual(["b", "d"]);
  });

  it("excluded frames leave the stack set and the Lights count", () => {
    quality.setIncluded(["/n/a", "/n/c"], false);
    expect(names(options.stackSet.map((f) => f.path))).toEqual(["b", "d", "e"]);
  });
});

describe("moving the selection", () => {
  it("Lights to Darks: moved rows join Darks in capture order and take their grades and exclusions along", () => {
    frames.darks = [okRow("/n/b"), okRow("/d/1")];
    quality.excluded = new Set(["/n/a", "/n/e"]);
    quality.qaResults = new Map([qa("/n/a"), qa("/n/e")]);
    quality.viewFilter = "excluded";
    // "b" is in Darks already: it leaves Lights without a second Darks row, though the filter
    // hides it.
    grid.setSelection(["/n/a", "/n/b", "/n/e", "/n/gone"]);
    grid.selectionAnchor = "/n/a";
    grid.focusPath = "/n/e";
    moveSelection();
    expect(names(frames.lights.map((r) => r.path))).toEqual(["c", "d", "z.bad"]);
    expect(frames.darks.map((r) => r.path)).toEqual(["/d/1", "/n/a", "/n/b", "/n/e"]);
    expect([quality.excluded.size, quality.qaResults.size]).toEqual([0, 0]);
    expect([grid.selection.size, grid.selectionAnchor, grid.focusPath]).toEqual([0, null, null]);
    expect(page.infoToast).toBe("Frames moved: 2");
  });

  it("frames the view filter hides move too", () => {
    quality.qaResults = new Map([qa("/n/a", ["cloud"])]);
    quality.viewFilter = "flagged";
    grid.setSelection(["/n/a", "/n/c"]);
    moveSelection();
    expect(frames.darks.map((r) => r.path)).toEqual(["/n/a", "/n/c"]);
  });

  it("Darks to Lights keeps the exclusions; an empty selection moves nothing", () => {
    quality.excluded = new Set(["/d/1"]);
    frames.darks = [okRow("/d/1"), okRow("/d/2")];
    page.bucket = "darks";
    moveSelection();
    expect(page.infoToast).toBeNull();
    grid.setSelection(["/d/1"]);
    moveSelection();
    expect([frames.darks.map((r) => r.path), frames.lights.map((r) => r.path).includes("/d/1"), [...quality.excluded]]).toEqual([
      ["/d/2"],
      true,
      ["/d/1"],
    ]);
  });
});

describe("list operations reset the grid", () => {
  it("a bucket switch, also to the bucket shown, clears selection, anchor and focus and scrolls to the top", () => {
    grid.selectOnly("/n/a");
    grid.scroll = 900;
    frames.switchBucket("lights");
    expect([grid.selection.size, grid.selectionAnchor, grid.focusPath, grid.scroll]).toEqual([0, null, null, 0]);
  });

  it("clearing Lights empties the exclusions and the filter and keeps the focus; clearing Darks keeps all", () => {
    quality.excluded = new Set(["/n/a"]);
    quality.viewFilter = "excluded";
    grid.selectOnly("/n/a");
    frames.darks = [okRow("/d/1")];
    page.bucket = "darks";
    frames.clearBucket();
    expect([quality.excluded.size, grid.selection.size]).toEqual([1, 1]);
    page.bucket = "lights";
    frames.clearBucket();
    expect([quality.excluded.size, quality.viewFilter, grid.selection.size, grid.selectionAnchor, grid.focusPath]).toEqual([
      0,
      "all",
      0,
      null,
      "/n/a",
    ]);
  });

  it("removing a frame keeps its exclusion and its place in the selection", () => {
    quality.excluded = new Set(["/n/a"]);
    grid.selectOnly("/n/a");
    frames.removeFrame("/n/a");
    expect([quality.excluded.has("/n/a"), grid.selection.has("/n/a"), grid.focusPath]).toEqual([true, true, "/n/a"]);
  });
});

describe("badge texts", () => {
  it("name the flags in the current language, any unknown one as it comes, with rounded score", () => {
    quality.qaResults = new Map([
      qa("/n/a", ["focus", "streak", "meteor" as QaResultDto["flags"][number]]),
      qa("/n/b"),
    ]);
    expect([quality.flagText("/n/a"), quality.okText("/n/a")]).toEqual(["blur/focus, streak, meteor · score 72 · stars 320", null]);
    expect([quality.flagText("/n/b"), quality.okText("/n/b")]).toEqual([null, "All good · score 72 · stars 320"]);
    expect([quality.flagText("/n/c"), quality.okText("/n/c")]).toEqual([null, null]);
  });
});
