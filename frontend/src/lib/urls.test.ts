import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { convertFileSrc } from "./bridge";
import { thumbEdge } from "./grid.svelte";
import { BACKDROP_EDGE, FIT_EDGE, FULL_EDGE } from "./loupe.svelte";
import { previewUrl, thumbUrl } from "./urls";

describe("thumb addresses", () => {
  it.each([
    ["/photos/IMG_0001.CR2", 1718000000, undefined, "thumb://localhost/%2Fphotos%2FIMG_0001.CR2?edge=320&m=1718000000"],
    ["/night sky/a b.jpg", 0, 640, "thumb://localhost/%2Fnight%20sky%2Fa%20b.jpg?edge=640&m=0"],
    ["C:\\Фото\\ночь.tif", 5, 1280, "thumb://localhost/C%3A%5C%D0%A4%D0%BE%D1%82%D0%BE%5C%D0%BD%D0%BE%D1%87%D1%8C.tif?edge=1280&m=5"],
    // Characters that would end the path or start a query or fragment are encoded too.
    ["/a/100%?#&=+.png", 1, 16384, "thumb://localhost/%2Fa%2F100%25%3F%23%26%3D%2B.png?edge=16384&m=1"],
    // The few marks encodeURIComponent leaves alone are safe inside one path segment.
    ["/x/it's (1)!~*_-.jpg", 2, 320, "thumb://localhost/%2Fx%2Fit's%20(1)!~*_-.jpg?edge=320&m=2"],
  ])("%s", (path, mtime, edge, url) => {
    expect(thumbUrl(path, mtime, edge)).toBe(url);
  });

  it.each(["/night sky/a b.jpg", "C:\\Фото\\ночь.tif", "/a/100%?#&=+.png", "//double//slashes/"])(
    "brings %s back intact as the one path segment",
    (path) => {
      const url = new URL(thumbUrl(path, 1));
      expect(url.host).toBe("localhost");
      expect(url.pathname.slice(1)).not.toContain("/");
      expect(decodeURIComponent(url.pathname.slice(1))).toBe(path);
      expect(url.searchParams.get("edge")).toBe("320");
    },
  );
});

describe("thumb edges", () => {
  // The back end refuses an edge above the largest one the page asks for.
  const uri = readFileSync(resolve(import.meta.dirname, "../../../desktop/shell/uri.hpp"), "utf8");
  const backEnd = (name: string) => Number(new RegExp(`${name} = (\\d+);`).exec(uri)?.[1]);

  it("asks only for edges the back end serves, the loupe's 1:1 view the largest", () => {
    const asked = [thumbEdge(1), thumbEdge(480), thumbEdge(100000), BACKDROP_EDGE, FIT_EDGE, FULL_EDGE];
    expect(backEnd("kMaxThumbEdge")).toBe(Math.max(...asked));
    expect(Math.max(...asked)).toBe(FULL_EDGE);
    expect(Math.min(...asked)).toBeGreaterThanOrEqual(backEnd("kMinThumbEdge"));
  });
});

describe("preview addresses", () => {
  it.each([
    [1, 3, false, "preview://localhost/1?v=3"],
    [42, "look-7", false, "preview://localhost/42?v=look-7"],
    [4294967295, 12, true, "preview://localhost/4294967295?full=1&v=12"],
  ])("job %s version %s full %s", (job, version, full, url) => {
    expect(previewUrl(job, version, full)).toBe(url);
  });

  it("uses the same conversion as any other scheme text", () => {
    expect(convertFileSrc("7", "preview")).toBe("preview://localhost/7");
  });
});
