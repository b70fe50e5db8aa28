// Starts the real program through Debian's WebKitWebDriver and gives the
// tests a small vocabulary over it: calls through the page's own bridge,
// screenshots, the page's console and the program's output for a failure,
// and the check that nothing is left running at the end.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const crypto = require("node:crypto");
const zlib = require("node:zlib");
const { execFileSync } = require("node:child_process");
const { Builder } = require("selenium-webdriver");
const { DriverService } = require("selenium-webdriver/remote");
const { findFreePort } = require("selenium-webdriver/net/portprober");

const binary = process.env.LUMIVANE_BINARY;
const outDir = process.env.LUMIVANE_E2E_OUT;
const webDriver = process.env.LUMIVANE_WEBDRIVER || "/usr/bin/WebKitWebDriver";
// The screen of the test's Xvfb, which keeps it in this file (its -fbdir) as an XWD picture.
const screenFile = process.env.LUMIVANE_E2E_SCREEN;

if (!binary || !path.isAbsolute(binary)) {
  throw new Error("LUMIVANE_BINARY must be the absolute path of the program");
}
if (!outDir) throw new Error("LUMIVANE_E2E_OUT must name the folder for screenshots");

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls `probe` until it answers something truthy; throws `what` after `ms`. */
async function waitFor(probe, what, ms = 15000) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

/** The processes whose environment carries `mark` (the driver, the program, its helpers). */
function markedProcesses(mark) {
  const found = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    let environ;
    try {
      environ = fs.readFileSync(`/proc/${entry}/environ`, "latin1");
    } catch {
      continue; // gone meanwhile
    }
    if (!environ.split("\0").includes(`LUMIVANE_E2E_MARK=${mark}`)) continue;
    let name = "?";
    try {
      name = fs.readFileSync(`/proc/${entry}/comm`, "utf8").trim();
    } catch {}
    found.push({ pid: Number(entry), name });
  }
  return found;
}

/** The processes carrying `mark` that are still there after up to 15 s. */
async function leftRunning(mark) {
  const until = Date.now() + 15000;
  let left = markedProcesses(mark);
  while (left.length > 0 && Date.now() < until) {
    await sleep(100);
    left = markedProcesses(mark);
  }
  return left;
}

/** The visible windows of process `pid`, as xdotool's window ids. */
function windowIds(pid) {
  return execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(pid)], {
    encoding: "utf8",
  })
    .split("\n")
    .filter(Boolean);
}

/** Where window `id` is on the screen: {x, y, width, height}. */
function windowGeometry(id) {
  const out = execFileSync("xdotool", ["getwindowgeometry", "--shell", id], { encoding: "utf8" });
  const value = (key) => Number(new RegExp(`^${key}=(-?\\d+)$`, "m").exec(out)[1]);
  return { x: value("X"), y: value("Y"), width: value("WIDTH"), height: value("HEIGHT") };
}

/** The largest visible window of process `pid` on the screen. */
function windowRect(pid) {
  let best = null;
  for (const id of windowIds(pid)) {
    const rect = windowGeometry(id);
    if (!best || rect.width * rect.height > best.width * best.height) best = rect;
  }
  if (!best) throw new Error(`process ${pid} shows no window`);
  return best;
}

/**
 * `rect` of the screen kept in the XWD file `file`, clipped to the screen: {width, height, rgb}.
 * The file's header is big-endian; the pixels are 32 bits each in the header's byte order.
 */
function grabScreen(file, rect) {
  const bytes = fs.readFileSync(file);
  const field = (i) => bytes.readUInt32BE(i * 4);
  const [headerSize, depth, screenWidth, screenHeight] = [field(0), field(3), field(4), field(5)];
  const [byteOrder, bitsPerPixel, bytesPerLine, colours] = [field(7), field(11), field(12), field(19)];
  const [redMask, greenMask, blueMask] = [field(14), field(15), field(16)];
  if (depth !== 24 || bitsPerPixel !== 32 || redMask !== 0xff0000 || greenMask !== 0xff00 || blueMask !== 0xff) {
    throw new Error(`the screen is not 24-bit RGB (depth ${depth}, ${bitsPerPixel} bits a pixel)`);
  }
  const left = Math.max(0, rect.x);
  const top = Math.max(0, rect.y);
  const width = Math.min(screenWidth, rect.x + rect.width) - left;
  const height = Math.min(screenHeight, rect.y + rect.height) - top;
  if (width <= 0 || height <= 0) throw new Error("the window is off the screen");
  const pixels = headerSize + colours * 12;
  const read = byteOrder === 0 ? (at) => bytes.readUInt32LE(at) : (at) => bytes.readUInt32BE(at);
  const rgb = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    const row = pixels + (top + y) * bytesPerLine + left * 4;
    for (let x = 0; x < width; x++) {
      const pixel = read(row + x * 4);
      const to = (y * width + x) * 3;
      rgb[to] = (pixel >>> 16) & 0xff;
      rgb[to + 1] = (pixel >>> 8) & 0xff;
      rgb[to + 2] = pixel & 0xff;
    }
  }
  return { width, height, rgb };
}

/** An 8-bit RGB picture as a PNG file's bytes. */
function encodePng({ width, height, rgb }) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "latin1");
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(data, zlib.crc32(type)), 0);
    return Buffer.concat([head, data, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8 bits, RGB, deflate, no filter choice, no interlace
  const raw = Buffer.alloc(height * (1 + width * 3));
  for (let y = 0; y < height; y++) {
    rgb.copy(raw, y * (1 + width * 3) + 1, y * width * 3, (y + 1) * width * 3); // filter 0
  }
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([signature, chunk("IHDR", header), chunk("IDAT", zlib.deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0))]);
}

function programPid(mark) {
  const exe = fs.realpathSync(binary);
  for (const p of markedProcesses(mark)) {
    try {
      if (fs.readlinkSync(`/proc/${p.pid}/exe`) === exe) return p.pid;
    } catch {}
  }
  return null;
}

// Keeps what the page writes to its console, its uncaught errors and what its
// content security policy refused, where the test can read them back; a page
// that is built again loses the earlier ones.
const CONSOLE_RECORDER = `
  if (!window.__e2eConsole) {
    const log = (window.__e2eConsole = []);
    const text = (v) => {
      if (v instanceof Error) return v.stack ? \`\${v}\\n\${v.stack}\` : String(v);
      if (typeof v === "string") return v;
      try { return JSON.stringify(v); } catch { return String(v); }
    };
    for (const level of ["log", "info", "warn", "error", "debug"]) {
      const original = console[level].bind(console);
      console[level] = (...args) => {
        log.push(level + ": " + args.map(text).join(" "));
        original(...args);
      };
    }
    addEventListener("error", (e) => log.push("uncaught: " + text(e.error ?? e.message)));
    // The page runs under a content security policy: what it refuses, by directive and address.
    document.addEventListener("securitypolicyviolation", (e) =>
      log.push("refused: " + e.effectiveDirective.replace(/-(elem|attr)$/, "") + " " + e.blockedURI));
    addEventListener("unhandledrejection", (e) => log.push("unhandled rejection: " + text(e.reason)));
  }`;

class App {
  constructor(driver, service, mark, outputFile) {
    this.driver = driver;
    this.service = service;
    this.mark = mark;
    this.outputFile = outputFile;
    this.closed = false;
  }

  /** The program's process id. */
  pid() {
    return programPid(this.mark);
  }

  /** Waits until the page's view is mounted. */
  async waitForPage() {
    await waitFor(
      () => this.driver.executeScript("return !!document.querySelector('.shell .tabs');"),
      "the page to mount",
    );
    await this.driver.executeScript(CONSOLE_RECORDER);
  }

  /** What the page wrote to its console since `waitForPage`, one entry a line. */
  async consoleLog() {
    return this.driver.executeScript("return window.__e2eConsole || [];");
  }

  /** What the page's content security policy refused since `waitForPage`, "refused: directive address". */
  async policyRefusals() {
    return (await this.consoleLog()).filter((line) => line.startsWith("refused: "));
  }

  /** What the driver and the program wrote to stdout and stderr so far. */
  output() {
    try {
      return fs.readFileSync(this.outputFile, "utf8");
    } catch {
      return "";
    }
  }

  /**
   * For a failed test: a screenshot, the page's console and, once the program has ended, its
   * output, all named after `name` in the build folder. Never throws.
   */
  async saveFailure(name) {
    const save = (suffix, text) => fs.writeFileSync(path.join(outDir, `${name}.${suffix}`), text);
    fs.mkdirSync(outDir, { recursive: true });
    try {
      if (!this.closed) await this.screenshot(`${name}.failed`);
    } catch (error) {
      save("failed.txt", `no screenshot: ${error}\n`);
    }
    try {
      const lines = this.closed ? ["(the page had closed)"] : await this.consoleLog();
      save("console.txt", lines.join("\n") + "\n");
    } catch (error) {
      save("console.txt", `no console: ${error}\n`);
    }
    try {
      await this.close();
    } catch {}
    save("output.txt", this.output());
  }

  /** Calls a command through the web view's handler; answers the envelope. */
  async invoke(cmd, args = {}) {
    return this.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.webkit.messageHandlers.ipc.postMessage({cmd: arguments[0], args: arguments[1]})
         .then((reply) => done(JSON.parse(reply)), (error) => done({native: String(error)}));`,
      cmd,
      args,
    );
  }

  /**
   * Saves a screenshot of the window into the build folder, after two animation frames. It is
   * read off the X screen: the driver's own screenshot waits for the page's next frame, which
   * a still page drawn without compositing never makes.
   */
  async screenshot(name) {
    if (!screenFile) throw new Error("LUMIVANE_E2E_SCREEN must name the Xvfb screen file");
    await this.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       requestAnimationFrame(() => requestAnimationFrame(() => done()));`,
    );
    const pid = this.pid();
    if (pid === null) throw new Error("the program is not running");
    const png = encodePng(grabScreen(screenFile, windowRect(pid)));
    fs.mkdirSync(outDir, { recursive: true });
    const file = path.join(outDir, `${name}.png`);
    fs.writeFileSync(file, png);
    return file;
  }

  /** Ends the session and the driver; answers what is still running after 15 s. */
  async close() {
    if (this.closed) return [];
    this.closed = true;
    try {
      await this.driver.quit();
    } finally {
      await this.service.kill();
    }
    return leftRunning(this.mark);
  }
}

/** The autosave the program offers to restore at start-up. */
function sessionFile() {
  return path.join(process.env.XDG_DATA_HOME, "com.lumivane.desktop", "session.json");
}

/**
 * Starts a session; `hooks` switches the test-only commands on. The autosave of an earlier
 * program would change the options the page starts with, so it goes first unless `keepSession`.
 */
async function launch({ hooks, keepSession = false }) {
  if (!keepSession) fs.rmSync(sessionFile(), { force: true });
  const mark = crypto.randomBytes(8).toString("hex");
  const env = { ...process.env, LUMIVANE_E2E_MARK: mark };
  if (hooks) env.LUMIVANE_TEST_HOOKS = "1";
  else delete env.LUMIVANE_TEST_HOOKS;
  // The driver's output and the program's, which it hands on, go to a file of the session.
  const sessions = path.join(outDir, "sessions");
  fs.mkdirSync(sessions, { recursive: true });
  const outputFile = path.join(sessions, `${mark}.log`);
  const outputFd = fs.openSync(outputFile, "w");
  const port = await findFreePort("127.0.0.1");
  const service = new DriverService(webDriver, {
    loopback: true,
    port,
    args: [`--port=${port}`, "--host=127.0.0.1"],
    env,
    stdio: ["ignore", outputFd, outputFd],
  });
  let url;
  try {
    url = await service.start(20000);
  } finally {
    fs.closeSync(outputFd); // the driver holds its own copy
  }
  const capabilities = {
    browserName: "lumivane",
    "webkitgtk:browserOptions": { binary, args: ["--automation"] },
  };
  let driver;
  try {
    driver = await new Builder().usingServer(url).withCapabilities(capabilities).build();
  } catch (error) {
    await service.kill();
    throw error;
  }
  return new App(driver, service, mark, outputFile);
}

module.exports = { launch, leftRunning, sessionFile, waitFor, sleep, windowGeometry, windowIds };
