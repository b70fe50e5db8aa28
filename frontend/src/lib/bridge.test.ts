import { afterEach, describe, expect, it, vi } from "vitest";
import {
  Channel,
  FakeTransport,
  appVersion,
  invoke,
  nativeTransport,
  onFileDrag,
  openDialog,
  pageNonce,
  parseChannelRef,
  saveDialog,
  useTransport,
  type FileDragEvent,
} from "./bridge";

function webkitReplying(reply: (message: unknown) => Promise<unknown>) {
  const posted: unknown[] = [];
  const ipc = {
    postMessage: (message: string) => {
      // The shell reads the text as the message object.
      posted.push(JSON.parse(message));
      return reply(message);
    },
  };
  useTransport(nativeTransport(ipc));
  return posted;
}

afterEach(() => {
  vi.useRealTimers();
});

describe("native adapter", () => {
  it.each([
    ["a record", '{"ok":{"detect":50,"scope":50,"protect":50}}', { detect: 50, scope: 50, protect: 50 }],
    ["a list", '{"ok":[[1200,800],[640,426]]}', [[1200, 800], [640, 426]]],
    ["a number", '{"ok":7}', 7],
    ["a text", '{"ok":"mp4"}', "mp4"],
    ["false", '{"ok":false}', false],
    ["null for no answer", '{"ok":null}', null],
  ])("resolves with the ok value: %s", async (_name, reply, answer) => {
    webkitReplying(() => Promise.resolve(reply));
    await expect(invoke("any")).resolves.toEqual(answer);
  });

  it.each([
    ["an err envelope", () => Promise.resolve('{"err":"no analysis has been run yet"}'), "no analysis has been run yet"],
    [
      "an err text with quotes and newlines",
      () => Promise.resolve(JSON.stringify({ err: 'missing key "paths"\nfor scan_paths' })),
      'missing key "paths"\nfor scan_paths',
    ],
    ["WebKit's Error reply, without the Error: word", () => Promise.reject(new Error("Command x not found")), "Command x not found"],
    ["a throwing postMessage", () => {
      throw new TypeError("cannot be serialized");
    }, "cannot be serialized"],
    ["a reply that is not JSON", () => Promise.resolve("oops"), "invalid reply from the back end to cmd"],
    ["a reply with neither key", () => Promise.resolve("{}"), "invalid reply from the back end to cmd"],
    ["a reply that is not a text", () => Promise.resolve({ ok: 1 }), "invalid reply from the back end to cmd"],
    ["a JSON list", () => Promise.resolve("[1]"), "invalid reply from the back end to cmd"],
  ])("rejects with plain text: %s", async (_name, reply, text) => {
    webkitReplying(reply);
    const rejection = await invoke("cmd").then(
      () => "resolved",
      (e: unknown) => e,
    );
    expect(rejection).toBe(text);
  });

  it("posts the text of {cmd, args} with channels as their reference texts at any depth", async () => {
    const posted = webkitReplying(() => Promise.resolve('{"ok":null}'));
    const ch = new Channel();
    await invoke("scan_paths", { paths: ["/a b/c.jpg"], onEvent: ch, nested: { list: [ch] } });
    await invoke("video_container");
    expect(posted).toEqual([
      { cmd: "scan_paths", args: { paths: ["/a b/c.jpg"], onEvent: ch.ref, nested: { list: [ch.ref] } } },
      { cmd: "video_container", args: {} },
    ]);
  });

  it("sends the shell's own commands by their plug-in names", async () => {
    const posted = webkitReplying(() => Promise.resolve('{"ok":null}'));
    const filters = [{ name: "Lumivane", extensions: ["lmv", "lumivane"] }];
    await openDialog({ multiple: false, filters });
    await saveDialog({ defaultPath: "20240611_2315.lmv", filters });
    await appVersion();
    expect(posted).toEqual([
      { cmd: "plugin:dialog|open", args: { options: { multiple: false, filters } } },
      { cmd: "plugin:dialog|save", args: { options: { defaultPath: "20240611_2315.lmv", filters } } },
      { cmd: "plugin:app|version", args: {} },
    ]);
  });
});

describe("channels", () => {
  it("are referenced by this load's nonce and a counting id", () => {
    const a = new Channel();
    const b = new Channel();
    expect(pageNonce).toMatch(/^[0-9a-f]{16}$/);
    expect(a.ref).toBe(`__CHANNEL__:${pageNonce}:${a.id}`);
    expect(JSON.stringify({ onEvent: a })).toBe(`{"onEvent":"${a.ref}"}`);
    expect(b.id).toBe(a.id + 1);
    expect(parseChannelRef(b.ref)).toEqual({ nonce: pageNonce, id: b.id });
  });

  it.each(["__CHANNEL__:abc", "__CHANNEL__:abc:0", "__CHANNEL__:ABC:1", "CHANNEL:abc:1", "__CHANNEL__:abc:1x", 17])(
    "parseChannelRef refuses %s",
    (text) => {
      expect(parseChannelRef(text)).toBeNull();
    },
  );

  it("routes one batch to its channels in order and drops what is not theirs", () => {
    const got: string[] = [];
    const a = new Channel<{ n: number }>((m) => got.push(`a${m.n}`));
    const b = new Channel<{ n: number }>((m) => got.push(`b${m.n}`));
    const unknownId = b.id + 1000;
    window.__lmv_deliver([
      { nonce: pageNonce, id: a.id, message: { n: 1 } },
      { nonce: pageNonce, id: b.id, message: { n: 1 } },
      { nonce: "0123456789abcdef", id: a.id, message: { n: 99 } }, // an earlier page's channel
      { nonce: pageNonce, id: unknownId, message: { n: 98 } },
      { nonce: pageNonce, id: String(a.id), message: { n: 97 } },
      null,
      "junk",
      { nonce: pageNonce, id: a.id, message: { n: 2 } },
      { nonce: pageNonce, id: b.id, message: { n: 2 } },
    ]);
    expect(got).toEqual(["a1", "b1", "a2", "b2"]);
  });

  it.each([[null], ["[]"], [{ nonce: pageNonce, id: 1, message: {} }]])("ignores a batch that is not a list: %j", (batch) => {
    expect(() => window.__lmv_deliver(batch)).not.toThrow();
  });

  it("passes a message to a handler set after the channel was made", () => {
    const ch = new Channel();
    const got: unknown[] = [];
    window.__lmv_deliver([{ nonce: pageNonce, id: ch.id, message: "lost" }]);
    ch.onmessage = (m) => got.push(m);
    window.__lmv_deliver([{ nonce: pageNonce, id: ch.id, message: { type: "scanProgress", done: 0, total: 3 } }]);
    expect(got).toEqual([{ type: "scanProgress", done: 0, total: 3 }]);
  });

  it("keeps delivering the batch when a handler throws, and lets the error surface", () => {
    vi.useFakeTimers();
    const got: number[] = [];
    const bad = new Channel(() => {
      throw new Error("handler broke");
    });
    const good = new Channel<number>((m) => got.push(m));
    window.__lmv_deliver([
      { nonce: pageNonce, id: bad.id, message: 0 },
      { nonce: pageNonce, id: good.id, message: 1 },
    ]);
    expect(got).toEqual([1]);
    expect(() => vi.runAllTimers()).toThrow("handler broke");
  });
});

describe("file drags", () => {
  const at = { x: 12, y: 34.5 };

  it("hands well-formed events to every subscriber until it unsubscribes", () => {
    const seen: FileDragEvent[] = [];
    const other: FileDragEvent[] = [];
    const off = onFileDrag((e) => seen.push(e));
    const offOther = onFileDrag((e) => other.push(e));
    const events: FileDragEvent[] = [
      { type: "enter", paths: ["/photos/a.cr2", "/photos/ünï code/b c.jpg"], position: at },
      { type: "over", position: at },
      { type: "leave" },
      { type: "drop", paths: ["/photos/a.cr2"], position: at },
    ];
    for (const e of events) window.__lmv_drag(e);
    off();
    window.__lmv_drag({ type: "leave" });
    offOther();
    expect(seen).toEqual(events);
    expect(other).toEqual([...events, { type: "leave" }]);
  });

  it.each([
    ["no type", { paths: [], position: at }],
    ["an unknown type", { type: "move", position: at }],
    ["enter without paths", { type: "enter", position: at }],
    ["drop with a non-text path", { type: "drop", paths: ["/a.jpg", 3], position: at }],
    ["drop without a position", { type: "drop", paths: ["/a.jpg"] }],
    ["over with a position that is not numbers", { type: "over", position: { x: "1", y: 2 } }],
    ["not an object", "drop"],
  ])("drops an event with %s", (_name, raw) => {
    const seen: FileDragEvent[] = [];
    const off = onFileDrag((e) => seen.push(e));
    window.__lmv_drag(raw);
    off();
    expect(seen).toEqual([]);
  });
});

describe("fake adapter", () => {
  it("answers from its handlers, refuses unknown commands and reaches channels like the shell", async () => {
    const fake = new FakeTransport({
      scan_paths: () => [],
      read_project: () => {
        throw "No such file or directory (os error 2)";
      },
    });
    useTransport(fake);
    const got: unknown[] = [];
    const ch = new Channel((m) => got.push(m));
    await expect(invoke("scan_paths", { paths: [], onEvent: ch })).resolves.toEqual([]);
    await expect(invoke("read_project", { path: "/x.lmv" })).rejects.toBe("No such file or directory (os error 2)");
    await expect(invoke("get_streak_params")).rejects.toBe("Command get_streak_params not found");
    fake.emit(fake.calls[0].args.onEvent, { type: "scanProgress", done: 0, total: 0 });
    expect(got).toEqual([{ type: "scanProgress", done: 0, total: 0 }]);
    expect(fake.commands()).toEqual(["scan_paths", "read_project", "get_streak_params"]);
  });
});

describe("outside the desktop window", () => {
  it("rejects every call with a text", async () => {
    vi.resetModules();
    const fresh = await import("./bridge");
    await expect(fresh.invoke("video_container")).rejects.toBe("no back end to answer video_container");
  });
});
