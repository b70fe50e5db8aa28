// @vitest-environment node
// The shell embeds the build output as a fixed table of four files and serves them by path,
// so the shape of dist/ is part of the contract with it.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative, resolve } from "node:path";
import { inflateSync } from "node:zlib";
import { build } from "vite";

const root = resolve(import.meta.dirname, "..");
let out = "";

function listFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? listFiles(path) : [relative(out, path)];
  });
}

beforeAll(async () => {
  out = mkdtempSync(join(tmpdir(), "lumivane-dist-"));
  await build({ root, logLevel: "silent", build: { outDir: out, emptyOutDir: true } });
}, 120_000);

afterAll(() => {
  if (out) rmSync(out, { recursive: true, force: true });
});

describe("build output", () => {
  it("is one document, one script, one style sheet and the icon", () => {
    const files = listFiles(out);
    expect(files).toHaveLength(4);
    expect(files).toContain("index.html");
    expect(files).toContain("app-icon.png");
    expect(files.filter((f) => /^assets\/index-[A-Za-z0-9_-]{8}\.js$/.test(f))).toHaveLength(1);
    expect(files.filter((f) => /^assets\/index-[A-Za-z0-9_-]{8}\.css$/.test(f))).toHaveLength(1);
  });

  it("has a document that only names the script and the style sheet", () => {
    const files = listFiles(out);
    const js = files.find((f) => f.endsWith(".js"));
    const css = files.find((f) => f.endsWith(".css"));
    const html = readFileSync(join(out, "index.html"), "utf8");
    expect(html.startsWith("<!doctype html>")).toBe(true);
    expect(html).toContain('<html lang="en">');
    expect(html).toContain('<meta charset="UTF-8" />');
    expect(html).toContain('<meta name="viewport" content="width=device-width, initial-scale=1.0" />');
    expect(html).toContain("<title>Lumivane</title>");
    const script = html.indexOf(`<script type="module" crossorigin src="/${js}"></script>`);
    const sheet = html.indexOf(`<link rel="stylesheet" crossorigin href="/${css}">`);
    expect(script).toBeGreaterThan(html.indexOf("<head>"));
    expect(sheet).toBeGreaterThan(script);
    expect(sheet).toBeLessThan(html.indexOf("</head>"));
    expect(html).toMatch(/<body>\s*<div id="app"><\/div>\s*<\/body>/);
    // No inline script or style, and no icon link.
    expect(html.match(/<script/g)).toHaveLength(1);
    expect(html).not.toMatch(/<style|<link rel="(icon|modulepreload)"/);
    expect(readFileSync(join(out, css!), "utf8").trim()).not.toContain("\n");
  });

  // The page runs only its own script and style sheet and shows only its own images, the
  // thumbnails and the previews: nothing inline, nothing evaluated, nothing from elsewhere.
  it("puts its content security policy before anything it loads", () => {
    const html = readFileSync(join(out, "index.html"), "utf8");
    const meta = /<meta http-equiv="Content-Security-Policy" content="([^"]*)" \/>/.exec(html);
    expect(meta).not.toBeNull();
    const directives = Object.fromEntries(
      meta![1].split(";").map((d) => {
        const [name, ...sources] = d.trim().split(/\s+/);
        return [name, sources.join(" ")];
      }),
    );
    expect(directives).toEqual({
      "default-src": "'self'",
      "script-src": "'self'",
      "style-src": "'self'",
      "img-src": "'self' thumb: preview:",
      "object-src": "'none'",
      "base-uri": "'none'",
      "form-action": "'none'",
    });
    expect(meta!.index).toBeGreaterThan(html.indexOf('<meta charset="UTF-8" />'));
    expect(meta!.index).toBeLessThan(html.search(/<script|<link/));
  });

  it("copies the icon: 1024 x 1024 RGB, not interlaced, header, one data chunk and end", () => {
    const png = readFileSync(join(out, "app-icon.png"));
    expect(png.subarray(0, 8)).toEqual(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
    const chunks: { type: string; data: Buffer }[] = [];
    for (let at = 8; at < png.length; ) {
      const len = png.readUInt32BE(at);
      chunks.push({ type: png.toString("ascii", at + 4, at + 8), data: png.subarray(at + 8, at + 8 + len) });
      at += 12 + len;
    }
    expect(chunks.map((c) => c.type)).toEqual(["IHDR", "IDAT", "IEND"]);
    const ihdr = chunks[0].data;
    expect([ihdr.readUInt32BE(0), ihdr.readUInt32BE(4), ihdr[8], ihdr[9], ihdr[12]]).toEqual([1024, 1024, 8, 2, 0]);
    const pixels = inflateSync(chunks[1].data);
    expect(pixels.length).toBe(1024 * (1024 * 3 + 1));
    // First row unfiltered, so its first pixel is the navy ground as it is.
    expect([pixels[0], pixels[1], pixels[2], pixels[3]]).toEqual([0, 16, 22, 46]);
  });
});
