import { afterEach, describe, expect, it } from "vitest";
import { FakeTransport, useTransport, type FakeHandler } from "./bridge";
import { DEFAULT_KNOBS, mergeKnobs, trail } from "./knobs.svelte";
import { clearError, page } from "./page.svelte";
import { startup, video, type Started } from "./startup.svelte";

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

let started: Started | null = null;
afterEach(() => {
  started?.dispose();
  started = null;
});

/** A back end that answers every start-up command the way a fresh process does. */
const freshBackEnd: Record<string, FakeHandler> = {
  set_look: () => 0,
  video_container: () => "mp4",
  get_streak_knobs: () => ({ detect: 50, scope: 50, protect: 50 }),
  set_streak_knobs: () => null,
  get_beacon_detect: () => false,
  set_beacon_detect: () => null,
  load_session: () => null,
};

async function start(handlers: Record<string, FakeHandler>, stored: Record<string, string> = {}) {
  localStorage.clear();
  for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
  trail.knobs = { ...DEFAULT_KNOBS };
  trail.knobsReady = false;
  trail.storedKnobsText = "";
  trail.beaconDetect = false;
  video.container = "mp4";
  page.errorToast = null;
  const fake = new FakeTransport(handlers);
  useTransport(fake);
  started = startup(window);
  // Everything is issued before the first await; the knob step needs a few turns to finish.
  const issued = fake.commands();
  for (let i = 0; i < 5; i++) await settle();
  return { fake, issued };
}

describe("a page loaded again after its process ended", () => {
  it("says so once and takes the mark off the address", async () => {
    window.history.replaceState(null, "", "/?reloaded");
    page.infoToast = null;
    await start(freshBackEnd);
    expect(page.infoToast).toBe("The page stopped and was loaded again");
    expect(window.location.search).toBe("");
    started?.dispose();
    page.infoToast = null;
    await start(freshBackEnd);
    expect(page.infoToast).toBeNull();
  });

  it("restores nothing by itself: the session is offered as at start-up", async () => {
    window.history.replaceState(null, "", "/?reloaded");
    const { issued } = await start(freshBackEnd);
    expect(issued).toEqual(["video_container", "get_streak_knobs", "load_session"]);
  });
});

describe("start-up commands", () => {
  it("go out in order without waiting for each other", async () => {
    const { fake, issued } = await start(freshBackEnd);
    // set_look goes out before these, from the page's look reaction.
    expect(issued).toEqual(["video_container", "get_streak_knobs", "load_session"]);
    expect(fake.commands()).toEqual([...issued, "get_beacon_detect"]);
    expect(trail.knobsReady).toBe(true);
    expect(localStorage.getItem("streakKnobs")).toBeNull();
  });

  it("take the video container from the answer", async () => {
    await start({ ...freshBackEnd, video_container: () => "avi" });
    expect(video.container).toBe("avi");
  });

  it("leave the defaults and show nothing when every one is refused", async () => {
    const { fake } = await start({});
    expect(fake.commands()).toEqual(["video_container", "get_streak_knobs", "load_session"]);
    expect(video.container).toBe("mp4");
    expect(trail.knobs).toEqual(DEFAULT_KNOBS);
    expect(trail.knobsReady).toBe(true);
    expect(page.errorToast).toBeNull();
  });

  it("remove the obsolete trail parameters from local storage", async () => {
    await start(freshBackEnd, { streakParams: '{"detectK":3}' });
    expect(localStorage.getItem("streakParams")).toBeNull();
  });
});

describe("knob and beacon step", () => {
  const knobs = (detect: number, scope: number, protect: number) => ({ detect, scope, protect });

  it.each<{
    name: string;
    backEnd: ReturnType<typeof knobs>;
    stored: Record<string, string>;
    after: string[];
    sent: ReturnType<typeof knobs> | null;
    result: ReturnType<typeof knobs>;
  }>([
    {
      name: "nothing stored: the back end's knobs, nothing sent",
      backEnd: knobs(61.6, 50, 49.5),
      stored: {},
      after: ["get_beacon_detect"],
      sent: null,
      result: knobs(62, 50, 50),
    },
    {
      name: "a stored value holding only detect",
      backEnd: knobs(50, 40, 30),
      stored: { streakKnobs: '{"detect":80}' },
      after: ["set_streak_knobs", "get_beacon_detect"],
      sent: knobs(80, 40, 30),
      result: knobs(80, 40, 30),
    },
    {
      name: "stored values out of range, fractional or not numbers",
      backEnd: knobs(50, 50, 50),
      stored: { streakKnobs: '{"detect":150,"scope":-5,"protect":49.5,"extra":1}' },
      after: ["set_streak_knobs", "get_beacon_detect"],
      sent: knobs(100, 0, 50),
      result: knobs(100, 0, 50),
    },
    {
      name: "a stored null sends the back end's own knobs back",
      backEnd: knobs(70, 20, 50),
      stored: { streakKnobs: "null" },
      after: ["set_streak_knobs", "get_beacon_detect"],
      sent: knobs(70, 20, 50),
      result: knobs(70, 20, 50),
    },
    {
      name: "a stored text that is not JSON ends the step",
      backEnd: knobs(70, 20, 50),
      stored: { streakKnobs: "{detect" },
      after: [],
      sent: null,
      result: knobs(70, 20, 50),
    },
  ])("$name", async ({ backEnd, stored, after, sent, result }) => {
    const { fake, issued } = await start({ ...freshBackEnd, get_streak_knobs: () => backEnd }, stored);
    expect(fake.commands().slice(issued.length)).toEqual(after);
    const sentCall = fake.calls.find((c) => c.cmd === "set_streak_knobs");
    expect(sentCall?.args ?? null).toEqual(sent === null ? null : { knobs: sent });
    expect(trail.knobs).toEqual(result);
    expect(trail.storedKnobsText).toBe(JSON.stringify(result));
    expect(trail.knobsReady).toBe(true);
  });

  it.each([
    ["get_streak_knobs refused", { get_streak_knobs: () => Promise.reject("boom") }, [], DEFAULT_KNOBS],
    ["set_streak_knobs refused", { set_streak_knobs: () => Promise.reject("boom") }, ["set_streak_knobs"], { detect: 10, scope: 50, protect: 50 }],
  ])("%s ends the step silently before the beacon", async (_name, override, after, result) => {
    const { fake, issued } = await start({ ...freshBackEnd, ...override }, { streakKnobs: '{"detect":10}' });
    expect(fake.commands().slice(issued.length)).toEqual(after);
    expect(trail.knobs).toEqual(result);
    expect(trail.knobsReady).toBe(true);
    expect(page.errorToast).toBeNull();
  });

  it.each([
    ["nothing stored", undefined, true, [], true],
    ["stored the same", "true", true, [], true],
    ["stored another value", "true", false, [{ on: true }], true],
    ["stored false against true", "false", true, [{ on: false }], false],
    ["stored text that is not JSON", "yes", false, [], false],
    ["stored JSON that is not a switch", "1", false, [], false],
  ])("beacon switch, %s", async (_name, stored, backEnd, sends, result) => {
    const { fake } = await start(
      { ...freshBackEnd, get_beacon_detect: () => backEnd },
      stored === undefined ? {} : { beaconDetect: stored },
    );
    expect(fake.calls.filter((c) => c.cmd === "set_beacon_detect").map((c) => c.args)).toEqual(sends);
    expect(trail.beaconDetect).toBe(result);
    expect(trail.knobsReady).toBe(true);
  });

  it("mergeKnobs ignores what is not an object or not a finite number", () => {
    const base = { detect: 1, scope: 2, protect: 3 };
    for (const value of [null, [], "80", 80, undefined, { detect: "80", scope: NaN, protect: Infinity }]) {
      expect(mergeKnobs(base, value)).toEqual(base);
    }
    expect(mergeKnobs(base, { detect: 0.5, scope: 99.49, protect: -0.4 })).toEqual({ detect: 1, scope: 99, protect: 0 });
  });
});

describe("page-wide listeners", () => {
  it("report unhandled rejections and uncaught errors in the error toast", async () => {
    await start(freshBackEnd);
    const rejection = new Event("unhandledrejection");
    Object.defineProperty(rejection, "reason", { value: "nobody caught this" });
    window.dispatchEvent(rejection);
    expect(page.errorToast).toBe("unhandled: nobody caught this");
    window.dispatchEvent(new ErrorEvent("error", { message: "Uncaught TypeError: x is undefined", error: new TypeError("x is undefined") }));
    expect(page.errorToast).toBe("error: x is undefined");
    window.dispatchEvent(new ErrorEvent("error", { message: "Script error." }));
    expect(page.errorToast).toBe("error: Script error.");
    // The engine's resize-observer notice is not the page's error.
    clearError();
    window.dispatchEvent(new ErrorEvent("error", { message: "ResizeObserver loop completed with undelivered notifications." }));
    window.dispatchEvent(new ErrorEvent("error", { message: "ResizeObserver loop limit exceeded" }));
    expect(page.errorToast).toBe(null);
  });

  it("follow file drags from outside into dragOver until the view lets go, and scan the drop", async () => {
    const { fake } = await start({ ...freshBackEnd, scan_paths: () => [] });
    const at = { x: 1, y: 2 };
    const seen: boolean[] = [];
    for (const e of [
      { type: "enter", paths: ["/a.jpg"], position: at },
      { type: "over", position: at },
      { type: "leave" },
      { type: "enter", paths: ["/a.jpg"], position: at },
      { type: "drop", paths: ["/a.jpg"], position: at },
    ]) {
      window.__lmv_drag(e);
      seen.push(page.dragOver);
    }
    expect(seen).toEqual([true, true, false, true, false]);
    expect(fake.calls.filter((c) => c.cmd === "scan_paths").map((c) => c.args.paths)).toEqual([["/a.jpg"]]);
    started?.releaseView();
    window.__lmv_drag({ type: "enter", paths: ["/a.jpg"], position: at });
    expect(page.dragOver).toBe(false);
  });
});
