import { beforeEach, describe, expect, it } from "vitest";
import type { FrameInfo } from "./backend";
import type { FakeTransport } from "./bridge";
import { frames, mergeRows, sortFrameRows } from "./frames.svelte";
import { options } from "./options.svelte";
import { page } from "./page.svelte";
import { deferred, errorRow, freshPage, okRow, settle } from "../testing.svelte";

const paths = (rows: FrameInfo[]) => rows.map((r) => r.path);

let fake: FakeTransport;
beforeEach(() => {
  fake = freshPage();
});

describe("capture order", () => {
  it("ok rows by capture time with untimed ones first, ties and error rows by path", () => {
    const rows = [
      errorRow("/z/b.heic"),
      okRow("/n/c.jpg", { taken_at: "2024:06:11 23:15:02" }),
      errorRow("/a/a.gif"),
      okRow("/n/b.jpg", { taken_at: "2024:06:11 23:15:02" }),
      okRow("/n/x.jpg"),
      okRow("/n/a.jpg", { taken_at: "2024:06:11 23:14:59" }),
      okRow("/n/Z.jpg"),
    ];
    expect(paths(sortFrameRows(rows))).toEqual([
      "/n/Z.jpg", // upper case before lower case: code-unit order
      "/n/x.jpg",
      "/n/a.jpg",
      "/n/b.jpg",
      "/n/c.jpg",
      "/a/a.gif",
      "/z/b.heic",
    ]);
  });

  it("merges only new paths, counting added, duplicates and errors", () => {
    const list = [okRow("/n/2.jpg", { taken_at: "2" }), errorRow("/n/bad.jpg")];
    const answer = [okRow("/n/1.jpg", { taken_at: "1" }), okRow("/n/2.jpg", { taken_at: "2" }), errorRow("/n/bad.jpg"), errorRow("/n/new.gif")];
    const merged = mergeRows(list, answer);
    expect(paths(merged.rows)).toEqual(["/n/1.jpg", "/n/2.jpg", "/n/bad.jpg", "/n/new.gif"]);
    expect([merged.added, merged.dupes, merged.errors]).toEqual([1, 2, 1]);
    // The list's own rows are kept as they were, not replaced by the answer's.
    expect(merged.rows[1]).toBe(list[0]);
  });
});

describe("scanning into the shown list", () => {
  it("fills the bucket in capture order, reports the counts and shows the Frames step", async () => {
    page.step = "stack";
    fake.on("scan_paths", (args) => {
      fake.emit(args.onEvent, { type: "scanProgress", done: 0, total: 2 });
      return [okRow("/n/b.jpg", { taken_at: "2024:01:01 00:00:02" }), okRow("/n/a.jpg", { taken_at: "2024:01:01 00:00:01" })];
    });
    const scan = frames.scanIntoBucket(["/n"]);
    expect(frames.isScanning).toBe(true);
    expect(frames.scanCounts).toEqual({ done: 0, total: 2 });
    await scan;
    expect(paths(frames.lights)).toEqual(["/n/a.jpg", "/n/b.jpg"]);
    expect(frames.darks).toEqual([]);
    expect([frames.isScanning, frames.scanCounts, page.step]).toEqual([false, null, "frames"]);
    expect(page.infoToast).toBe("Added 2 · duplicates 0 · errors 0");
    expect(fake.calls[0].args.paths).toEqual(["/n"]);
  });

  it("a scan that adds nothing leaves the step alone and counts every row as a duplicate", async () => {
    frames.lights = [okRow("/n/a.jpg"), errorRow("/n/x.gif")];
    page.step = "stack";
    fake.on("scan_paths", () => [okRow("/n/a.jpg"), errorRow("/n/x.gif")]);
    await frames.scanIntoBucket(["/n"]);
    expect(page.step).toBe("stack");
    expect(page.infoToast).toBe("Added 0 · duplicates 2 · errors 0");
  });

  it("error rows alone still bring the Frames step back", async () => {
    page.step = "stack";
    fake.on("scan_paths", () => [errorRow("/n/a.heic", "image format is not supported as input")]);
    await frames.scanIntoBucket(["/n/a.heic"]);
    expect(page.step).toBe("frames");
    expect(page.infoToast).toBe("Added 0 · duplicates 0 · errors 1");
    expect(frames.lights).toEqual([errorRow("/n/a.heic", "image format is not supported as input")]);
  });

  it("lands in the bucket shown when the scan began, in that list's state at the answer", async () => {
    const answer = deferred<FrameInfo[]>();
    fake.on("scan_paths", () => answer.promise);
    page.bucket = "darks";
    const scan = frames.scanIntoBucket(["/d"]);
    page.bucket = "lights";
    frames.darks = [okRow("/d/1.jpg")];
    answer.resolve([okRow("/d/1.jpg"), okRow("/d/2.jpg")]);
    await scan;
    expect(paths(frames.darks)).toEqual(["/d/1.jpg", "/d/2.jpg"]);
    expect(frames.lights).toEqual([]);
  });

  it("one file can stand in both lists", async () => {
    fake.on("scan_paths", () => [okRow("/n/a.jpg")]);
    await frames.scanIntoBucket(["/n/a.jpg"]);
    frames.switchBucket("darks");
    await frames.scanIntoBucket(["/n/a.jpg"]);
    expect([paths(frames.lights), paths(frames.darks)]).toEqual([["/n/a.jpg"], ["/n/a.jpg"]]);
  });

  it("overlapping scans both land, and the scanning state lasts until the last answer", async () => {
    const first = deferred<FrameInfo[]>();
    const second = deferred<FrameInfo[]>();
    const answers = [first.promise, second.promise];
    fake.on("scan_paths", () => answers.shift());
    const a = frames.scanIntoBucket(["/a"]);
    const b = frames.scanIntoBucket(["/b"]);
    second.resolve([okRow("/b/1.jpg")]);
    await b;
    expect(frames.isScanning).toBe(true);
    first.resolve([okRow("/a/1.jpg")]);
    await a;
    expect(frames.isScanning).toBe(false);
    expect(paths(frames.lights)).toEqual(["/a/1.jpg", "/b/1.jpg"]);
  });

  it("a progress message that comes after the answer changes nothing", async () => {
    let channel: unknown;
    fake.on("scan_paths", (args) => {
      channel = args.onEvent;
      return [];
    });
    await frames.scanIntoBucket(["/n"]);
    fake.emit(channel, { type: "scanProgress", done: 16, total: 16 });
    expect(frames.scanCounts).toBeNull();
  });

  it("a refused scan shows its text and changes no list", async () => {
    frames.lights = [okRow("/n/a.jpg")];
    fake.on("scan_paths", () => Promise.reject("task failed"));
    await frames.scanIntoBucket(["/n"]);
    expect(page.errorToast).toBe("scan_paths: task failed");
    expect(paths(frames.lights)).toEqual(["/n/a.jpg"]);
    expect(frames.isScanning).toBe(false);
  });
});

describe("the open dialog", () => {
  const groups = [
    { name: "JPEG", extensions: ["jpg", "jpeg"] },
    { name: "PNG", extensions: ["png"] },
    { name: "RAW", extensions: ["cr2", "nef"] },
  ];

  it.each([
    ["a list", ["/n/a.jpg", "/n/b.jpg"], [["/n/a.jpg", "/n/b.jpg"]]],
    ["one path", "/n/a.jpg", [["/n/a.jpg"]]],
    ["nothing", null, []],
    ["an empty list", [], []],
  ])("offers all images first, then each group; %s chosen", async (_name, chosen, scans) => {
    fake.on("supported_extensions", () => groups);
    fake.on("plugin:dialog|open", () => chosen);
    fake.on("scan_paths", () => []);
    await frames.pickImages();
    expect(fake.calls[1].args).toEqual({
      options: {
        multiple: true,
        filters: [{ name: "Images", extensions: ["jpg", "jpeg", "png", "cr2", "nef"] }, ...groups],
      },
    });
    expect(fake.calls.filter((c) => c.cmd === "scan_paths").map((c) => c.args.paths)).toEqual(scans);
  });

  it.each([
    ["the extension query", { supported_extensions: () => Promise.reject("boom") }, "open: boom"],
    ["the dialog", { supported_extensions: () => groups, "plugin:dialog|open": () => Promise.reject("no portal") }, "open: no portal"],
  ])("a failure of %s shows under open:", async (_name, handlers, text) => {
    for (const [cmd, h] of Object.entries(handlers)) fake.on(cmd, h);
    await frames.pickImages();
    expect(page.errorToast).toBe(text);
    expect(fake.commands()).not.toContain("scan_paths");
  });
});

describe("list operations", () => {
  it("remove takes one row out of the shown list only", () => {
    frames.lights = [okRow("/n/a.jpg"), okRow("/n/b.jpg")];
    frames.darks = [okRow("/n/a.jpg")];
    frames.removeFrame("/n/a.jpg");
    expect([paths(frames.lights), paths(frames.darks)]).toEqual([["/n/b.jpg"], ["/n/a.jpg"]]);
  });

  it.each(["lights", "darks"] as const)("clear empties the shown list (%s) and nothing else", (bucket) => {
    frames.lights = [okRow("/n/a.jpg")];
    frames.darks = [okRow("/d/a.jpg")];
    frames.switchBucket(bucket);
    frames.clearBucket();
    expect(frames.lights.length + frames.darks.length).toBe(1);
    expect(frames.shown).toEqual([]);
  });

  it("the stack set is the ok lights in list order", () => {
    frames.lights = sortFrameRows([errorRow("/n/bad.jpg"), okRow("/n/b.jpg"), okRow("/n/a.jpg")]);
    expect(paths(options.stackSet)).toEqual(["/n/a.jpg", "/n/b.jpg"]);
  });
});

it("a drop that carries no paths reports nothing added", async () => {
  fake.on("scan_paths", () => []);
  await frames.scanIntoBucket([]);
  await settle(1);
  expect(page.infoToast).toBe("Added 0 · duplicates 0 · errors 0");
});
