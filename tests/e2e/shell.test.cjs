// The real program in its window, driven through WebDriver.
"use strict";

const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync, spawn } = require("node:child_process");
const path = require("node:path");
const { launch, waitFor, sleep } = require("./lumivane.cjs");

const STARTUP_COMMANDS = ["set_look", "video_container", "get_streak_knobs", "load_session"];
const HOOKS = ["test_queue_open", "test_queue_save", "test_drop", "test_calls", "test_refuse_next"];

function windowIds(pid) {
  return execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(pid)], {
    encoding: "utf8",
  })
    .split("\n")
    .filter(Boolean);
}

function windowTitles(pid) {
  return windowIds(pid).map((id) =>
    execFileSync("xdotool", ["getwindowname", id], { encoding: "utf8" }).trim(),
  );
}

function geometry(id) {
  const out = execFileSync("xdotool", ["getwindowgeometry", "--shell", id], { encoding: "utf8" });
  const value = (key) => Number(new RegExp(`^${key}=(-?\\d+)$`, "m").exec(out)[1]);
  return { x: value("X"), y: value("Y"), width: value("WIDTH"), height: value("HEIGHT") };
}

function visibleWindow(name) {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--name", name], {
      encoding: "utf8",
    }).split("\n")[0];
  } catch {
    return null; // not shown yet
  }
}

describe("the program with its test hooks", () => {
  let app;
  before(async () => {
    app = await launch({ hooks: true });
    await app.waitForPage();
  });
  after(async () => {
    if (app) await app.close();
  });

  test("the window is titled with the version and has the configured size", async () => {
    const pid = app.pid();
    assert.ok(pid, "the program runs");
    const titles = await waitFor(() => {
      const t = windowTitles(pid);
      return t.includes("Lumivane 1.11.14") && t;
    }, "the window title");
    assert.deepEqual(titles, ["Lumivane 1.11.14"]);

    // 1280 wide; the minimum height, 880, binds the initial 800.
    const rect = await app.driver.manage().window().getRect();
    assert.equal(rect.width, 1280);
    assert.equal(rect.height, 880);
    const inner = await app.driver.executeScript("return [innerWidth, innerHeight];");
    assert.deepEqual(inner, [1280, 880]);
    await app.screenshot("window");

    // It cannot be made smaller than the minimum.
    await app.driver.manage().window().setRect({ width: 800, height: 600 });
    const shrunk = await app.driver.manage().window().getRect();
    assert.ok(shrunk.width >= 1024 && shrunk.height >= 880, JSON.stringify(shrunk));
  });

  test("the page loads from the app's origin and its start-up commands are answered", async () => {
    assert.equal(await app.driver.getCurrentUrl(), "lumivane://localhost/");
    assert.equal(await app.driver.getTitle(), "Lumivane");
    const calls = await waitFor(async () => {
      const reply = await app.invoke("test_calls");
      const answered = reply.ok.map((c) => c.cmd);
      return STARTUP_COMMANDS.every((c) => answered.includes(c)) && reply.ok;
    }, "the start-up commands");
    for (const name of STARTUP_COMMANDS) {
      for (const call of calls.filter((c) => c.cmd === name)) {
        // Each is answered; one whose body is not built yet is rejected as unknown.
        if (!call.ok) assert.equal(call.reply, `Command ${name} not found`);
      }
    }
    assert.deepEqual(
      calls.find((c) => c.cmd === "video_container"),
      { cmd: "video_container", ok: true, reply: '"mp4"' },
    );
    // The page's start-up ignores its failures: no toast.
    assert.equal(await app.driver.executeScript("return document.querySelectorAll('.toast').length;"), 0);
    await app.screenshot("started");
  });

  test("calls are answered as the page expects", async () => {
    assert.deepEqual(await app.invoke("plugin:app|version"), { ok: "1.11.14" });
    assert.deepEqual(await app.invoke("plugin:window|set_title", { value: "x" }), {
      err: "Command plugin:window|set_title not allowed by ACL",
    });
    assert.deepEqual(await app.invoke("plugin:window|title"), {
      err: "Command plugin:window|title not found",
    });
    assert.deepEqual(await app.invoke("thumb_of_nothing"), {
      err: "Command thumb_of_nothing not found",
    });
  });

  test("the back end's schemes answer, and other origins stay out", async () => {
    const statuses = await app.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       Promise.all(["thumb://localhost/%2Fnone.jpg?edge=320", "preview://localhost/1?v=1"]
         .map((u) => fetch(u).then((r) => r.status, (e) => String(e)))).then(done);`,
    );
    assert.deepEqual(statuses, [404, 404]);
    await app.driver.executeScript("location.href = 'https://example.com/';");
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await app.driver.getCurrentUrl(), "lumivane://localhost/");
    await app.driver.executeScript("window.open('lumivane://localhost/', '_blank');");
    await new Promise((r) => setTimeout(r, 300));
    assert.equal((await app.driver.getAllWindowHandles()).length, 1);
    assert.deepEqual(windowTitles(app.pid()), ["Lumivane 1.11.14"]);
  });

  test("a rejected command shows the error toast with its prefix", async () => {
    await app.driver.executeScript(
      `window.webkit.messageHandlers.ipc.postMessage({cmd: "no_such_command", args: {}})
         .then((reply) => { const e = JSON.parse(reply); if ("err" in e) throw e.err; });`,
    );
    const text = await waitFor(
      () => app.driver.executeScript("return document.querySelector('.toast[role=alert] span')?.textContent;"),
      "the error toast",
    );
    assert.equal(text, "Error: unhandled: Command no_such_command not found");
    await app.screenshot("error-toast");
    await app.driver.executeScript("document.querySelector('.toast .x').click();");
  });

  test("a file drop from outside reaches the page as drag events with the paths", async () => {
    await app.driver.executeScript(
      `window.__e2eDrags = [];
       const page = window.__lmv_drag;
       window.__lmv_drag = (e) => { window.__e2eDrags.push(e); page(e); };`,
    );
    const paths = ["/photos/night/IMG_0001.CR2", "/photos/night/b c.jpg"];
    assert.deepEqual(await app.invoke("test_drop", { paths, x: 400, y: 300 }), { ok: null });
    const events = await waitFor(
      () => app.driver.executeScript("return window.__e2eDrags.length >= 3 && window.__e2eDrags;"),
      "the drag events",
    );
    const position = { x: 400, y: 300 };
    assert.deepEqual(events, [
      { type: "enter", paths, position },
      { type: "over", position },
      { type: "drop", paths, position },
    ]);
    assert.equal(await app.driver.executeScript("return document.querySelector('.shell.drag') !== null;"), false);

    // Leaving without a drop ends with "leave", once the drop did not come.
    await app.driver.executeScript("window.__e2eDrags = [];");
    await app.invoke("test_drop", { paths, x: 10, y: 20, drop: false });
    const left = await waitFor(
      () => app.driver.executeScript("return window.__e2eDrags.length >= 3 && window.__e2eDrags;"),
      "the leave",
    );
    assert.deepEqual(left.map((e) => e.type), ["enter", "over", "leave"]);
    await app.screenshot("after-drop");
  });

  test("a drag from another program's window arrives the same way", async () => {
    await app.driver.executeScript("window.__e2eDrags = [];");
    const paths = ["/photos/night/IMG_0002.CR2", "/photos/night/ünïcode ✓.tif"];
    const source = spawn(path.join(path.dirname(process.env.LUMIVANE_BINARY), "lumivane_drag_source"),
                         ["1350", "100", ...paths], { stdio: "inherit" });
    try {
      const id = await waitFor(() => visibleWindow("^lumivane drag source$"), "the drag source");
      const where = geometry(id);
      const view = geometry(windowIds(app.pid())[0]);
      const xdo = (...args) => execFileSync("xdotool", args.map(String));
      xdo("mousemove", where.x + 100, where.y + 100);
      xdo("mousedown", "1");
      for (let step = 1; step <= 20; ++step) {
        xdo("mousemove", where.x + 100 - step * 40, where.y + 100 + step * 10);
        await sleep(20);
      }
      xdo("mousemove", 600, 400);
      await sleep(200);
      xdo("mousemove", 610, 405);
      await sleep(200);
      xdo("mouseup", "1");
      const events = await waitFor(
        () => app.driver.executeScript(
          "return window.__e2eDrags.some((e) => e.type === 'drop') && window.__e2eDrags;"),
        "the drop",
      );
      assert.deepEqual(events[0].type, "enter");
      assert.deepEqual(events[0].paths, paths);
      const last = events[events.length - 1];
      assert.deepEqual(last, {
        type: "drop",
        paths,
        position: { x: 610 - view.x, y: 405 - view.y },
      });
      // Between them only "over": the leave GTK sends before the drop is not passed on.
      assert.ok(events.slice(1, -1).every((e) => e.type === "over"), JSON.stringify(events));
      await app.screenshot("external-drag");
    } finally {
      source.kill();
    }
  });

  test("the save dialog adds the chosen filter's extension", async () => {
    await app.invoke("test_queue_save", { answer: { path: "/tmp/night", filter: 0 } });
    const reply = await app.invoke("plugin:dialog|save", {
      options: { defaultPath: "x.lmv", filters: [{ name: "Lumivane", extensions: ["lmv"] }] },
    });
    assert.deepEqual(reply, { ok: "/tmp/night.lmv" });
    await app.invoke("test_queue_open", { answer: ["/tmp/a.cr2"] });
    assert.deepEqual(
      await app.invoke("plugin:dialog|open", { options: { multiple: true, filters: [] } }),
      { ok: ["/tmp/a.cr2"] },
    );
  });

  test("the page's local storage is written", async () => {
    await app.driver.executeScript("localStorage.setItem('e2eKept', 'across restarts');");
  });

  test("the program exits with the session and leaves no process behind", async () => {
    const left = await app.close();
    assert.deepEqual(left, []);
  });
});

describe("the program without its test hooks", () => {
  let app;
  before(async () => {
    app = await launch({ hooks: false });
    await app.waitForPage();
  });
  after(async () => {
    if (app) await app.close();
  });

  test("the page's local storage survives a restart", async () => {
    assert.equal(
      await app.driver.executeScript("return localStorage.getItem('e2eKept');"),
      "across restarts",
    );
  });

  test("the test-only commands do not exist", async () => {
    for (const name of HOOKS) {
      assert.deepEqual(await app.invoke(name, { paths: ["/a"] }), {
        err: `Command ${name} not found`,
      });
    }
  });

  test("the real open dialog comes up, and cancelling it answers null", async () => {
    const reply = app.invoke("plugin:dialog|open", {
      options: { multiple: true, filters: [{ name: "RAW", extensions: ["cr2"] }] },
    });
    const dialog = await waitFor(() => visibleWindow("^Open$"), "the open dialog");
    // The session is busy with the pending call, so the dialog is driven from outside.
    execFileSync("xdotool", ["windowfocus", "--sync", dialog, "key", "Escape"]);
    assert.deepEqual(await reply, { ok: null });
  });

  test("the real save dialog adds the active filter's extension to a bare name", async () => {
    const target = path.join(process.env.LUMIVANE_E2E_OUT, "home", "night");
    const reply = app.invoke("plugin:dialog|save", {
      options: { defaultPath: "x.lmv", filters: [{ name: "Lumivane", extensions: ["lmv"] }] },
    });
    const dialog = await waitFor(() => visibleWindow("^Save$"), "the save dialog");
    execFileSync("xdotool", ["windowfocus", "--sync", dialog, "key", "ctrl+a"]);
    execFileSync("xdotool", ["type", "--delay", "5", target]);
    execFileSync("xdotool", ["key", "Return"]);
    assert.deepEqual(await reply, { ok: `${target}.lmv` });
  });

  test("the program exits with the session and leaves no process behind", async () => {
    assert.deepEqual(await app.close(), []);
  });
});
