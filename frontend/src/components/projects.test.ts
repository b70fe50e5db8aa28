// The foot's project buttons, the Restore row, the recent projects and the About box as the
// user meets them: the real view over the fake back end.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { flushSync } from "svelte";
import type { FakeTransport, JsonObject } from "../lib/bridge";
import type { FrameInfo } from "../lib/backend";
import { INSPIRED_CAPTION, INSPIRED_URL, WEBSITE_URL } from "../lib/about-links";
import { frames } from "../lib/frames.svelte";
import { page } from "../lib/page.svelte";
import { project } from "../lib/project.svelte";
import { timelapse } from "../lib/timelapse.svelte";
import { okRow, settle } from "../testing.svelte";
import { $, $$, mountApp, unmountApp } from "../testing-app";

let fake: FakeTransport;
let versionAsks = 0;

const SESSION = JSON.stringify({ lights: ["/n/a.jpg", "/n/b.jpg"], darks: [], gridStep: 6 });

beforeEach(() => {
  versionAsks = 0;
  fake = mountApp({
    set_look: () => 0,
    load_session: () => SESSION,
    clear_session: () => null,
    scan_paths: (args: JsonObject) => (args.paths as string[]).map((p) => okRow(p)) as FrameInfo[],
    read_project: () => JSON.stringify({ lights: ["/p/x.jpg"] }),
    open_external: (args: JsonObject) => {
      if (args.url !== WEBSITE_URL && args.url !== INSPIRED_URL) throw "url is not allowed";
      return null;
    },
    "plugin:app|version": () => {
      versionAsks++;
      return "1.11.14";
    },
  });
});

afterEach(() => {
  unmountApp();
  localStorage.clear();
});

/** The page as it starts with two recent projects stored. */
async function startWithRecents(): Promise<void> {
  project.rememberRecent("/p/two.lmv");
  project.rememberRecent("/p/one.lmv");
  await settle();
  flushSync();
}

async function click(el: Element | null): Promise<void> {
  (el as HTMLElement).click();
  await settle();
  flushSync();
}

const escape = () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));

describe("the drop zone's rows", () => {
  it("offers the session and the recent projects, newest first", async () => {
    await startWithRecents();
    const restore = $<HTMLButtonElement>("#session-restore")!;
    expect(restore.textContent).toBe("Restore last session");
    expect(restore.title).toBe("frames: 2");
    expect($("#session-forget")!.getAttribute("title")).toBe("Forget the last session: its autosave file will be deleted");
    expect($(".recents .rectitle")!.textContent).toBe("Recent projects");
    expect($$(".recents .recbtn").map((b) => [b.textContent, b.getAttribute("title")])).toEqual([
      ["one.lmv", "/p/one.lmv"],
      ["two.lmv", "/p/two.lmv"],
    ]);
    // The option group of the autosave applies without asking.
    expect(project.sessionOffer?.frames).toBe(2);
    expect(frames.lights).toEqual([]);

    await click(restore);
    expect($("#session-row")).toBeNull();
    expect(frames.lights.map((r) => r.path)).toEqual(["/n/a.jpg", "/n/b.jpg"]);
  });

  it("forgets the session and a recent entry", async () => {
    await startWithRecents();
    await click($("#session-forget"));
    expect(fake.commands()).toContain("clear_session");
    expect($("#session-row")).toBeNull();
    await click($$(".recents .recdel")[0]);
    expect($$(".recents .recbtn").map((b) => b.textContent)).toEqual(["two.lmv"]);
    expect(JSON.parse(localStorage.getItem("recents")!)).toEqual(["/p/two.lmv"]);
  });

  it("opens a recent project and moves it to the top", async () => {
    await startWithRecents();
    await click($$(".recents .recbtn")[1]);
    expect(fake.calls.find((c) => c.cmd === "read_project")!.args).toEqual({ path: "/p/two.lmv" });
    expect(frames.lights.map((r) => r.path)).toEqual(["/p/x.jpg"]);
    expect(project.recents).toEqual(["/p/two.lmv", "/p/one.lmv"]);
  });
});

describe("the About box", () => {
  it("opens from its button with the version, asked for once", async () => {
    await click($("#about"));
    const box = $("#about-dialog")!;
    expect(box.getAttribute("role")).toBe("dialog");
    expect($(".abouticon")!.getAttribute("alt")).toBe("Lumivane");
    expect($("#about-version")!.textContent).toBe("version 1.11.14");
    expect($$(".aboutmeta").map((m) => m.textContent?.replace(/\s+/g, " ").trim())).toEqual([
      "© 2026 The Lumivane developers",
      `Inspired by ${INSPIRED_CAPTION} and its work for dark night skies`,
    ]);
    await click($("#about-close"));
    expect($("#about-dialog")).toBeNull();
    await click($("#about"));
    expect($("#about-version")!.textContent).toBe("version 1.11.14");
    expect(versionAsks).toBe(1);
    escape();
    flushSync();
    expect($("#about-dialog")).toBeNull();
  });

  it("opens its two pages through the back end and stays open", async () => {
    await click($("#about"));
    await click($("#about-site"));
    await click($("#about-inspired"));
    expect(fake.calls.filter((c) => c.cmd === "open_external").map((c) => c.args.url)).toEqual([WEBSITE_URL, INSPIRED_URL]);
    expect($("#about-dialog")).not.toBeNull();
    expect(page.errorToast).toBeNull();
  });

  it("shows a refused page in the error toast", async () => {
    fake.on("open_external", () => {
      throw "url is not allowed";
    });
    await click($("#about"));
    await click($("#about-site"));
    expect(page.errorToast).toBe("open: url is not allowed");
  });

  it("takes Escape before a dialog beneath it", async () => {
    frames.lights = [okRow("/n/a.jpg")];
    timelapse.timelapseOpen = true;
    flushSync();
    await click($("#about"));
    escape();
    flushSync();
    expect($("#about-dialog")).toBeNull();
    expect(timelapse.timelapseOpen).toBe(true);
    escape();
    flushSync();
    expect(timelapse.timelapseOpen).toBe(false);
  });
});
