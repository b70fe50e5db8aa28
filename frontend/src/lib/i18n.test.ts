import { afterEach, describe, expect, it } from "vitest";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, resolve } from "node:path";
import { translate, type TextKey } from "./i18n";
import { LANGUAGES, chooseLanguage, initLanguage, language, setLanguage } from "./language.svelte";
import { dictionaries } from "./texts";

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

afterEach(() => {
  language.current = "en";
  localStorage.clear();
});

describe("dictionaries", () => {
  const english = Object.keys(dictionaries.en);

  it.each(LANGUAGES.map((l) => l.id))("%s has every key, in the English order", (id) => {
    expect(Object.keys(dictionaries[id])).toEqual(english);
  });

  it.each(LANGUAGES.map((l) => l.id))("%s has the English placeholders and no empty text", (id) => {
    const table: Record<string, string> = dictionaries[id];
    for (const key of english) {
      expect(placeholders(table[key]), `${id}.${key}`).toEqual(placeholders(dictionaries.en[key as keyof typeof dictionaries.en]));
      expect(table[key].trim(), `${id}.${key}`).not.toBe("");
    }
  });

  it("holds every key the page's sources ask for by name", () => {
    const root = resolve(import.meta.dirname, "..");
    const files = (dir: string): string[] =>
      readdirSync(dir).flatMap((name) => {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) return files(path);
        return /\.(ts|svelte)$/.test(name) && !name.includes(".test.") ? [path] : [];
      });
    const asked = new Set<string>();
    for (const file of files(root)) {
      const text = readFileSync(file, "utf8");
      for (const m of text.matchAll(/\btranslate\(/g)) {
        // The first argument, up to its top-level comma or the closing parenthesis; every
        // text literal in it is a key (a condition may choose between several).
        let depth = 0;
        let end = m.index + m[0].length;
        for (; end < text.length; end++) {
          const c = text[end];
          if (c === "(") depth++;
          else if (c === ")" && depth-- === 0) break;
          else if (c === "," && depth === 0) break;
        }
        const argument = text.slice(m.index + m[0].length, end);
        for (const lit of argument.matchAll(/"(\w+)"/g)) asked.add(lit[1]);
      }
    }
    expect([...asked].filter((k) => !Object.hasOwn(dictionaries.en, k))).toEqual([]);
    expect(asked).toContain("hintPressStart");
  });
});

describe("translate", () => {
  it.each([
    ["en", "stepFrames", undefined, "Frames"],
    ["de", "stepFrames", undefined, "Bilder"],
    ["en", "scanningN", { done: 3, total: 10 }, "Scanning 3/10…"],
    ["ru", "scanningN", { done: 3, total: 10 }, "Сканирование 3/10…"],
    ["en", "durHM", { h: 2, m: 5 }, "2 h 5 min"],
    // Numbers in their plain form, without grouping.
    ["en", "framesCount", { n: 12345 }, "frames: 12345"],
    // Placeholders without a parameter stay; parameters without a placeholder are ignored.
    ["en", "durHM", { h: 1, x: 9 }, "1 h {m} min"],
    // One pass: a value that holds a placeholder is not expanded again.
    ["en", "videoSaved", { n: 3, path: "/v/{n}.mp4" }, "Video ready: 3 frames · /v/{n}.mp4"],
    ["en", "durHM", { h: "{m}", m: 7 }, "{m} h 7 min"],
    ["es", "noSuchKey", undefined, "noSuchKey"],
    // Keys are looked up as dictionary entries only, never as properties of every object.
    ["en", "toString", undefined, "toString"],
    ["ru", "constructor", { n: 1 }, "constructor"],
  ] as const)("%s %s with %j", (id, key, params, text) => {
    language.current = id;
    // Texts from outside the sources (a stored name, say) are not checked by the compiler.
    expect(translate(key as TextKey, params)).toBe(text);
  });

  it("replaces a placeholder everywhere it occurs", () => {
    // No text of the dictionary repeats one, so a missing key stands in as the template; the
    // compiler refuses such a key in the page's own sources.
    // @ts-expect-error: not a key of the dictionary
    expect(translate("{n} of {n}", { n: 4 })).toBe("4 of 4");
  });
});

describe("language choice", () => {
  it.each([
    [null, "de-AT", "de"],
    [null, "pt-BR", "en"],
    [null, "RU", "ru"],
    [null, "es-419", "es"],
    [null, "", "en"],
    ["fr", "de-DE", "de"],
    ["EN", "ru-RU", "ru"],
    ["es", "de-DE", "es"],
    ["en", "ru", "en"],
  ])("stored %s with the view's tag %s gives %s", (stored, tag, id) => {
    expect(chooseLanguage(stored, tag)).toBe(id);
  });

  it("at start sets the root's lang and leaves local storage alone", () => {
    localStorage.setItem("locale", "fr");
    const root = document.createElement("html");
    initLanguage(localStorage, "de-AT", root);
    expect(language.current).toBe("de");
    expect(root.lang).toBe("de");
    expect(localStorage.getItem("locale")).toBe("fr");
  });

  it("a pick is stored, made current and set on the root", () => {
    const root = document.createElement("html");
    setLanguage("es", localStorage, root);
    expect([language.current, root.lang, localStorage.getItem("locale")]).toEqual(["es", "es", "es"]);
    expect(translate("stop")).toBe("Detener");
    expect(chooseLanguage(localStorage.getItem("locale"), "ru")).toBe("es");
  });
});
