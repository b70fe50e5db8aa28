// Helpers of the suites that drive the whole view: its mount over a fresh page, and queries.

import { flushSync, mount, unmount } from "svelte";
import App from "./App.svelte";
import type { FakeHandler, FakeTransport } from "./lib/bridge";
import { freshPage } from "./testing.svelte";

let app: Record<string, unknown> | null = null;

/** The view mounted over fresh stores, no saved settings and a fake back end with these handlers. */
export function mountApp(handlers: Record<string, FakeHandler>): FakeTransport {
  localStorage.clear();
  const fake = freshPage(handlers);
  app = mount(App, { target: document.body });
  flushSync();
  return fake;
}

/** Removes the view and what it left in the document; nothing happens when none is mounted. */
export function unmountApp(): void {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = "";
}

export const $ = <E extends Element = HTMLElement>(sel: string) => document.querySelector<E>(sel);
export const $$ = (sel: string) => [...document.querySelectorAll<HTMLElement>(sel)];
/** An element's text with its white space collapsed, as a reader sees it. */
export const text = (sel: string) => $(sel)?.textContent?.replace(/\s+/g, " ").trim();
