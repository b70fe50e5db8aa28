import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { installInputRules, keyDefaultBlocked } from "./input-rules";

type Mods = { ctrlKey?: boolean; metaKey?: boolean; altKey?: boolean; shiftKey?: boolean };

// happy-dom's WheelEvent lacks the modifier keys that a browser's has (it is a MouseEvent there).
function wheel(mods: Mods): WheelEvent {
  const e = new WheelEvent("wheel", { deltaY: -100, bubbles: true, cancelable: true });
  for (const key of ["ctrlKey", "metaKey", "altKey", "shiftKey"] as const) {
    Object.defineProperty(e, key, { value: mods[key] ?? false });
  }
  return e;
}

let remove: () => void;
beforeAll(() => {
  remove = installInputRules(window);
});
afterAll(() => remove());

const ctrlCodes = ["KeyA", "KeyF", "KeyG", "KeyP", "KeyR", "KeyS", "KeyO", "KeyU", "KeyJ", "KeyL", "Equal", "Minus", "Digit0", "NumpadAdd", "NumpadSubtract", "Numpad0"];

describe("keys", () => {
  const cases: [string, Mods, boolean][] = [
    ...ctrlCodes.map((code): [string, Mods, boolean] => [code, { ctrlKey: true }, true]),
    ["KeyS", { metaKey: true }, true],
    ["KeyS", { ctrlKey: true, shiftKey: true }, true],
    ["KeyS", {}, false],
    ["KeyS", { altKey: true }, false],
    ["KeyZ", { ctrlKey: true }, false],
    ["KeyY", { ctrlKey: true }, false],
    ["Space", { ctrlKey: true }, false],
    ["F3", {}, true],
    ["F5", { ctrlKey: true }, true],
    ["F7", { shiftKey: true }, true],
    ["F4", {}, false],
    ["F12", {}, false],
    ["ArrowLeft", { altKey: true }, true],
    ["ArrowRight", { altKey: true }, true],
    ["ArrowLeft", {}, false],
    ["ArrowUp", { altKey: true }, false],
    ["ArrowRight", { ctrlKey: true }, false],
    ["Escape", {}, false],
  ];

  it.each(cases)("%s with %j: default cancelled %s", (code, mods, blocked) => {
    expect(keyDefaultBlocked({ code, ctrlKey: false, metaKey: false, altKey: false, ...mods })).toBe(blocked);
    const e = new KeyboardEvent("keydown", { code, bubbles: true, cancelable: true, ...mods });
    document.body.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(blocked);
  });

  it("still reaches the page's own handlers, even one that stops propagation", () => {
    const seen: string[] = [];
    const input = document.createElement("input");
    document.body.append(input);
    input.addEventListener("keydown", (e) => {
      seen.push(e.code);
      e.stopPropagation();
    });
    const e = new KeyboardEvent("keydown", { code: "KeyF", ctrlKey: true, bubbles: true, cancelable: true });
    input.dispatchEvent(e);
    input.remove();
    expect(seen).toEqual(["KeyF"]);
    expect(e.defaultPrevented).toBe(true);
  });
});

describe("wheel and context menu", () => {
  it.each([
    [{ ctrlKey: true }, true],
    [{ ctrlKey: true, shiftKey: true }, true],
    [{}, false],
    [{ metaKey: true }, false],
  ])("wheel with %j: default cancelled %s", (mods, blocked) => {
    const e = wheel(mods);
    document.body.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(blocked);
  });

  it("cancels every context menu", () => {
    const el = document.createElement("div");
    document.body.append(el);
    const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2 });
    el.dispatchEvent(e);
    el.remove();
    expect(e.defaultPrevented).toBe(true);
  });

  it("lets go of everything once removed", () => {
    const rules = installInputRules(window);
    remove();
    rules();
    const events = [
      new KeyboardEvent("keydown", { code: "KeyS", ctrlKey: true, cancelable: true }),
      wheel({ ctrlKey: true }),
      new MouseEvent("contextmenu", { cancelable: true }),
    ];
    for (const e of events) window.dispatchEvent(e);
    expect(events.map((e) => e.defaultPrevented)).toEqual([false, false, false]);
    remove = installInputRules(window);
  });
});
