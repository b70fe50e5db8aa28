import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ErrorPrefix, hideInfo, page, showError, showInfo } from "./page.svelte";

beforeEach(() => {
  vi.useFakeTimers();
  page.errorToast = null;
  hideInfo();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("info toast", () => {
  it("clears six seconds after it was shown", () => {
    showInfo("Frames moved: 3");
    vi.advanceTimersByTime(5999);
    expect(page.infoToast).toBe("Frames moved: 3");
    vi.advanceTimersByTime(1);
    expect(page.infoToast).toBeNull();
  });

  it("a second text within six seconds replaces the first and stays six seconds from then", () => {
    showInfo("one");
    vi.advanceTimersByTime(4000);
    showInfo("two");
    vi.advanceTimersByTime(5999);
    expect(page.infoToast).toBe("two");
    vi.advanceTimersByTime(1);
    expect(page.infoToast).toBeNull();
  });

  it("closing it and showing a new text at once gives the new text its full six seconds", () => {
    showInfo("one");
    vi.advanceTimersByTime(3000);
    page.infoToast = null; // the close button
    showInfo("two");
    vi.advanceTimersByTime(5999);
    expect(page.infoToast).toBe("two");
  });

  it("hideInfo removes the text and its timer", () => {
    showInfo("one");
    hideInfo();
    expect(page.infoToast).toBeNull();
    page.infoToast = "set by hand";
    vi.advanceTimersByTime(10_000);
    expect(page.infoToast).toBe("set by hand");
  });
});

describe("error toast", () => {
  it.each([
    [ErrorPrefix.export, "stack result not found", "export: stack result not found"],
    [ErrorPrefix.startStack, "run quality analysis first — streak geometry comes from it", "start_stack: run quality analysis first — streak geometry comes from it"],
    [ErrorPrefix.open, "Command plugin:dialog|open not allowed by ACL", "open: Command plugin:dialog|open not allowed by ACL"],
    [ErrorPrefix.project, new SyntaxError("Unexpected token"), "project: Unexpected token"],
    [ErrorPrefix.session, 404, "session: 404"],
  ])("%s + %s", (prefix, reason, text) => {
    showError(prefix, reason);
    expect(page.errorToast).toBe(text);
  });

  it("a later error replaces the text; it has no timer", () => {
    showError(ErrorPrefix.qa, "first");
    vi.advanceTimersByTime(60_000);
    showError(ErrorPrefix.scan, "second");
    expect(page.errorToast).toBe("scan_paths: second");
  });
});
