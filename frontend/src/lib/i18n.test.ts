import { describe, expect, it } from "vitest";
import { translate } from "./i18n";

describe("translate", () => {
  it.each([
    ["stepFrames", undefined, "Frames"],
    ["durHM", { h: 2, m: 5 }, "2 h 5 min"],
    // Placeholders without a parameter stay; parameters without a placeholder are ignored.
    ["durHM", { h: 1, x: 9 }, "1 h {m} min"],
    ["noSuchKey", undefined, "noSuchKey"],
    // Keys are looked up as dictionary entries only, never as properties of every object.
    ["toString", undefined, "toString"],
    ["constructor", { n: 1 }, "constructor"],
  ])("%s with %j", (key, params, text) => {
    expect(translate(key, params)).toBe(text);
  });
});
