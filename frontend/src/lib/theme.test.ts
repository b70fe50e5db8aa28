import { beforeEach, describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { translate } from "./i18n";
import { THEME_LABEL, applyTheme, cycleTheme, initTheme, readTheme, theme } from "./theme.svelte";

let root: HTMLElement;

beforeEach(() => {
  localStorage.clear();
  root = document.createElement("html");
  theme.current = "system";
});

const shown = () => [theme.current, root.getAttribute("data-theme"), localStorage.getItem("theme")];

describe("theme", () => {
  it.each([
    [null, "system"],
    ["system", "system"],
    ["dark", "dark"],
    ["light", "light"],
    ["Dark", "system"],
    ["", "system"],
  ])("stored %j reads as %s", (stored, value) => {
    expect(readTheme(stored)).toBe(value);
  });

  it.each([
    [null, ["system", null, "system"]],
    ["dark", ["dark", "dark", "dark"]],
    ["sepia", ["system", null, "system"]],
  ])("at start with %j stored: applied and stored as one of the three", (stored, after) => {
    if (stored !== null) localStorage.setItem("theme", stored);
    root.setAttribute("data-theme", "light");
    initTheme(root, localStorage);
    expect(shown()).toEqual(after);
  });

  it("cycles system → dark → light → system, each applied and stored at once", () => {
    initTheme(root, localStorage);
    const seen = [];
    for (let i = 0; i < 3; i++) {
      cycleTheme(root, localStorage);
      seen.push(shown());
    }
    expect(seen).toEqual([
      ["dark", "dark", "dark"],
      ["light", "light", "light"],
      ["system", null, "system"],
    ]);
  });

  it("labels the button by the current theme", () => {
    applyTheme("light", root, localStorage);
    expect(translate(THEME_LABEL[theme.current])).toBe("Theme: light");
    expect(Object.values(THEME_LABEL).map((k) => translate(k))).toEqual([
      "Theme: system",
      "Theme: light",
      "Theme: dark",
    ]);
  });
});

describe("palettes", () => {
  const css = readFileSync(resolve(import.meta.dirname, "../app.css"), "utf8");
  const block = (selector: string) => {
    const at = css.indexOf(`${selector} {`);
    expect(at, selector).toBeGreaterThanOrEqual(0);
    const body = css.slice(at, css.indexOf("}", at));
    return Object.fromEntries([...body.matchAll(/(--[\w-]+|color-scheme):\s*([^;]+);/g)].map((m) => [m[1], m[2]]));
  };

  it("light for the attribute and for the system's light preference alike, with every dark property", () => {
    const dark = block(":root");
    const light = block(':root[data-theme="light"]');
    expect(block(":root:not([data-theme])")).toEqual(light);
    expect(Object.keys(light).sort()).toEqual(Object.keys(dark).sort());
    expect([dark["color-scheme"], light["color-scheme"]]).toEqual(["dark", "light"]);
    // Behind photographs the light palette keeps the dark value.
    expect(light["--photo-bg"]).toBe(dark["--photo-bg"]);
  });
});
