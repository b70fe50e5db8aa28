import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import type { FakeTransport } from "./lib/bridge";
import { page, showError, showInfo } from "./lib/page.svelte";
import { $, $$, mountApp, unmountApp } from "./testing-app";

let fake: FakeTransport;

beforeEach(() => {
  fake = mountApp({ video_container: () => "mp4" });
});

afterEach(unmountApp);

describe("shell", () => {
  it("sends the start-up commands once the view is up", () => {
    expect(fake.commands()).toEqual(["set_look", "video_container", "get_streak_knobs", "load_session"]);
  });

  it("lays out the column with its tabs and foot, and the main area", () => {
    const shell = $(".shell")!;
    expect([...shell.children].map((el) => `${el.tagName.toLowerCase()}.${el.className}`)).toEqual([
      "aside.col",
      "main.content",
    ]);
    const col = $(".col")!;
    expect(col.firstElementChild?.matches(".tabs[role=tablist]")).toBe(true);
    expect(col.lastElementChild?.matches(".foot")).toBe(true);
    const rows = $$(".foot > .row");
    expect(rows.map((r) => r.className)).toEqual(["row", "row meta"]);
    const cells = (row: Element) => [...row.children].map((el) => `${el.tagName.toLowerCase()}.${el.className} ${el.textContent}`);
    expect(cells(rows[0])).toEqual(["button.ghost Save project", "button.ghost Open project"]);
    expect(cells(rows[1]).map((c) => c.split(" ")[0])).toEqual(["select.langsel", "button.ghost", "button.ghost"]);
    expect(rows[1].lastElementChild?.textContent).toBe("About");
  });

  it("switches steps with the tabs, both always enabled", () => {
    const state = () =>
      $$(".tab").map((t) => [t.textContent, t.getAttribute("role"), t.classList.contains("active"), t.getAttribute("aria-selected")]);
    expect(state()).toEqual([
      ["Frames", "tab", true, "true"],
      ["Stack", "tab", false, "false"],
    ]);
    expect($(".content .dropzone")).not.toBeNull();

    ($$(".tab")[1] as HTMLButtonElement).click();
    flushSync();
    expect(page.step).toBe("stack");
    expect(state()).toEqual([
      ["Frames", "tab", false, "false"],
      ["Stack", "tab", true, "true"],
    ]);
    expect($(".content .dropzone")).toBeNull();
    expect($(".content .preview")).not.toBeNull();
    expect($$(".tab").every((t) => !(t as HTMLButtonElement).disabled)).toBe(true);

    ($$(".tab")[1] as HTMLButtonElement).click();
    flushSync();
    expect(page.step).toBe("stack");
    ($$(".tab")[0] as HTMLButtonElement).click();
    flushSync();
    expect(page.step).toBe("frames");
  });

  it("marks the window while files are dragged over it", () => {
    window.__lmv_drag({ type: "enter", paths: ["/n/a.jpg"], position: { x: 400, y: 300 } });
    flushSync();
    expect($(".shell")!.classList.contains("drag")).toBe(true);
    window.__lmv_drag({ type: "leave" });
    flushSync();
    expect($(".shell")!.classList.contains("drag")).toBe(false);
  });

  it("releases the drag subscription when the view goes away", () => {
    unmountApp();
    window.__lmv_drag({ type: "enter", paths: ["/n/a.jpg"], position: { x: 1, y: 1 } });
    expect(page.dragOver).toBe(false);
  });
});

describe("toast", () => {
  const toast = () => {
    const el = $(".toast");
    return el && { cls: el.className, role: el.getAttribute("role"), text: el.textContent?.replace(/\s+/g, " ").trim() };
  };

  it("shows a rejection as Error, the operation's prefix and the text, until closed", () => {
    expect(toast()).toBeNull();
    showError("export: ", "stack result not found");
    flushSync();
    expect(toast()).toEqual({ cls: "toast", role: "alert", text: "Error: export: stack result not found ✕" });
    ($(".toast .x") as HTMLButtonElement).click();
    flushSync();
    expect(page.errorToast).toBeNull();
    expect(toast()).toBeNull();
  });

  it("shows the info toast only while there is no error", () => {
    showInfo("Frames moved: 2");
    flushSync();
    expect(toast()).toEqual({ cls: "toast info", role: "status", text: "Frames moved: 2 ✕" });
    showError("qa: ", "no analysis has been run yet");
    flushSync();
    expect(toast()?.role).toBe("alert");
    ($(".toast .x") as HTMLButtonElement).click();
    flushSync();
    expect(toast()?.text).toBe("Frames moved: 2 ✕");
    ($(".toast .x") as HTMLButtonElement).click();
    flushSync();
    expect(page.infoToast).toBeNull();
    expect(toast()).toBeNull();
  });

  it("is the last element of the shell, after the overlays' place", () => {
    showError("open: ", "x");
    flushSync();
    expect($(".shell")!.lastElementChild?.classList.contains("toast")).toBe(true);
  });
});

describe("foot", () => {
  const select = () => $(".langsel") as HTMLSelectElement;
  const themeButton = () => $("#theme") as HTMLButtonElement;

  it("offers the four languages by their own names and re-labels everything at once", () => {
    expect([...select().options].map((o) => [o.value, o.textContent])).toEqual([
      ["ru", "Русский"],
      ["en", "English"],
      ["es", "Español"],
      ["de", "Deutsch"],
    ]);
    expect(select().value).toBe("en");
    showInfo("Added 1 · duplicates 0 · errors 0");
    flushSync();
    select().value = "de";
    select().dispatchEvent(new Event("change", { bubbles: true }));
    flushSync();
    expect($$(".tab").map((t) => t.textContent)).toEqual(["Bilder", "Stapeln"]);
    expect([select().title, themeButton().textContent]).toEqual(["Sprache:", "Design: System"]);
    expect([document.documentElement.lang, localStorage.getItem("locale")]).toEqual(["de", "de"]);
    // A toast keeps the language it was made in.
    expect($(".toast span")?.textContent).toBe("Added 1 · duplicates 0 · errors 0");
  });

  it("cycles the theme from its button", () => {
    const seen = [];
    for (let i = 0; i < 3; i++) {
      themeButton().click();
      flushSync();
      seen.push([themeButton().textContent, document.documentElement.getAttribute("data-theme")]);
    }
    expect(seen).toEqual([
      ["Theme: dark", "dark"],
      ["Theme: light", "light"],
      ["Theme: system", null],
    ]);
  });
});
