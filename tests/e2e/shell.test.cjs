// The real program in its window, driven through WebDriver.
"use strict";

const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync, spawn } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const { launch, leftRunning, waitFor, sleep, windowGeometry, windowIds } = require("./lumivane.cjs");

const STARTUP_COMMANDS = ["set_look", "video_container", "get_streak_knobs", "load_session"];
const HOOKS = [
  "test_queue_open", "test_queue_save", "test_drop", "test_calls", "test_refuse_next", "test_launches",
];
// A picture the thumbnail scheme can read: the page's own icon, 1024 square.
// The version is the project's; a ctest keeps package.json's equal to it.
const VERSION = require("../../frontend/package.json").version;
const TITLE = `Lumivane ${VERSION}`;
const ICON = path.resolve(__dirname, "../../frontend/public/app-icon.png");
// Drops the refusals a test provoked on purpose from the page's record.
const FORGET_REFUSALS = `const log = window.__e2eConsole;
  for (let i = log.length - 1; i >= 0; i--) if (log[i].startsWith("refused: ")) log.splice(i, 1);`;

function windowTitles(pid) {
  return windowIds(pid).map((id) =>
    execFileSync("xdotool", ["getwindowname", id], { encoding: "utf8" }).trim(),
  );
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
      return t.includes(TITLE) && t;
    }, "the window title");
    assert.deepEqual(titles, [TITLE]);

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
    assert.deepEqual(await app.invoke("plugin:app|version"), { ok: VERSION });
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
    // Page script reads neither scheme: the policy refuses a fetch before it is made.
    const fetched = await app.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       Promise.all(["thumb://localhost/%2Fnone.jpg?edge=320", "preview://localhost/1?v=1"]
         .map((u) => fetch(u).then((r) => r.status, (e) => e.name))).then(done);`,
    );
    assert.deepEqual(fetched, ["TypeError", "TypeError"]);
    const refusals = await app.policyRefusals();
    assert.deepEqual(refusals.map((l) => l.replace(/^(refused: \S+ \w+:).*$/, "$1")),
      ["refused: connect-src thumb:", "refused: connect-src preview:"]);
    await app.driver.executeScript(FORGET_REFUSALS);

    // Images come from both. The thumbnail of a real picture (the icon, 1024 square) loads only
    // through the address the page makes: an absolute path, "localhost", an edge up to the
    // loupe's 16384; a path relative to the program's working folder is refused all the same.
    const encoded = encodeURIComponent(ICON);
    const relative = path.relative(fs.readlinkSync(`/proc/${app.pid()}/cwd`), ICON);
    const cases = [
      [`thumb://localhost/${encoded}?edge=64&m=1`, 64],
      [`thumb://localhost/${encoded}?edge=16384`, 1024],
      [`thumb://localhost/${encodeURIComponent(relative)}?edge=64`, 0],
      [`thumb://elsewhere/${encoded}?edge=64`, 0],
      [`thumb://localhost/${encoded}?edge=16385`, 0],
      ["thumb://localhost/%2Fnone.jpg?edge=320", 0],
      ["preview://localhost/1?v=1", 0],
    ];
    const widths = await app.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       Promise.all(arguments[0].map((src) => new Promise((resolve) => {
         const image = new Image();
         image.onload = () => resolve(image.naturalWidth);
         image.onerror = () => resolve(0);
         image.src = src;
       }))).then(done);`,
      cases.map(([src]) => src),
    );
    assert.deepEqual(widths, cases.map(([, width]) => width));
    assert.deepEqual(await app.policyRefusals(), [], "images of both schemes are the page's own");

    await app.driver.executeScript("location.href = 'https://example.com/';");
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await app.driver.getCurrentUrl(), "lumivane://localhost/");
    await app.driver.executeScript("window.open('lumivane://localhost/', '_blank');");
    await new Promise((r) => setTimeout(r, 300));
    assert.equal((await app.driver.getAllWindowHandles()).length, 1);
    assert.deepEqual(windowTitles(app.pid()), [TITLE]);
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
      const where = windowGeometry(id);
      const view = windowGeometry(windowIds(app.pid())[0]);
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

  test("the page runs under its content security policy", async () => {
    // Nothing the page did so far was refused.
    assert.deepEqual(await app.policyRefusals(), []);
    const policy = await app.driver.executeScript(
      `return document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content ?? "";`,
    );
    assert.match(policy, /^default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' thumb: preview:;/);
    // What the page loads of its own comes through: its script runs (the page is mounted), its
    // style sheet applies, its icon shows.
    const loaded = await app.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const icon = new Image();
       icon.onload = icon.onerror = () => done({
         rules: [...document.styleSheets].reduce((n, s) => n + s.cssRules.length, 0),
         font: getComputedStyle(document.body).fontFamily,
         icon: icon.naturalWidth,
       });
       icon.src = "/app-icon.png";`,
    );
    assert.ok(loaded.rules > 0, "the style sheet's rules");
    assert.match(loaded.font, /Segoe UI/);
    assert.equal(loaded.icon, 1024);

    // What it refuses: a script or a style written into the page, evaluated text, an image
    // from anywhere else (a one-pixel picture written into its address).
    const refused = await app.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.__e2eInline = false;
       const script = document.createElement("script");
       script.textContent = "window.__e2eInline = true;";
       document.body.append(script);
       const sheet = document.createElement("style");
       sheet.textContent = "body { color: rgb(1, 2, 3); }";
       document.head.append(sheet);
       const styled = document.createElement("div");
       styled.setAttribute("style", "color: red");
       document.body.append(styled);
       let evaluated = true;
       try { (0, eval)("1"); } catch { evaluated = false; }
       const image = new Image();
       image.onload = image.onerror = () => {
         const result = { inline: window.__e2eInline, evaluated, styled: styled.style.length,
                          color: getComputedStyle(document.body).color, image: image.naturalWidth };
         script.remove(); sheet.remove(); styled.remove();
         done(result);
       };
       image.src = arguments[0];`,
      "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7",
    );
    assert.deepEqual(refused, { inline: false, evaluated: false, styled: 0, color: refused.color, image: 0 });
    assert.notEqual(refused.color, "rgb(1, 2, 3)");
    const directives = await waitFor(async () => {
      const lines = await app.policyRefusals();
      return lines.length >= 5 && lines;
    }, "the refusals");
    assert.deepEqual(directives.map((l) => l.split(" ")[1]).sort(),
      ["img-src", "script-src", "script-src", "style-src", "style-src"]);
    await app.driver.executeScript(FORGET_REFUSALS);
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

describe("the window manager's close", () => {
  test("ends the program with exit code 0, no X error and nothing left running", async () => {
    // A display of its own with a window manager, so the other scenarios keep theirs without one.
    const mark = crypto.randomBytes(8).toString("hex");
    const output = path.join(process.env.LUMIVANE_E2E_OUT, `close-by-wm.${mark}.txt`);
    const env = { ...process.env, LUMIVANE_E2E_MARK: mark };
    delete env.LUMIVANE_TEST_HOOKS;
    const report = execFileSync("xvfb-run", ["-a", "-s", "-screen 0 1600x1200x24",
      path.join(__dirname, "close-by-wm"), process.env.LUMIVANE_BINARY, output],
    { encoding: "utf8", env, timeout: 120000 });
    const said = fs.readFileSync(output, "utf8");
    for (const moment of ["window mapped", "page shown", "first paint"]) {
      assert.match(said, new RegExp(`^lumivane: ${moment} \\d+ ms after start$`, "m"), said);
    }
    assert.doesNotMatch(said, /X Window System error|BadDrawable|BadWindow/, said);
    assert.match(report, /^exit: 0$/m, `${report}\n${said}`);
    assert.deepEqual(await leftRunning(mark), [], "nothing is left running");
  });
});
