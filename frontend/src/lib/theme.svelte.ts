// The theme: follow the system, or force the dark or the light palette. The style sheet picks
// the palette from the root's data-theme attribute and the system preference.

import type { TextKey } from "./i18n";

export type Theme = "system" | "dark" | "light";

const STORAGE_KEY = "theme";

export const theme = $state({ current: "system" as Theme });

/** "light" and "dark" as they are; anything else, nothing stored included, is "system". */
export function readTheme(stored: string | null): Theme {
  return stored === "light" || stored === "dark" ? stored : "system";
}

export function applyTheme(
  next: Theme,
  root: HTMLElement = document.documentElement,
  storage: Storage = localStorage,
): void {
  theme.current = next;
  if (next === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", next);
  storage.setItem(STORAGE_KEY, next);
}

const NEXT: Record<Theme, Theme> = { system: "dark", dark: "light", light: "system" };

export function cycleTheme(root?: HTMLElement, storage?: Storage): void {
  applyTheme(NEXT[theme.current], root, storage);
}

/** At view creation: after it, local storage always holds one of the three values. */
export function initTheme(
  root: HTMLElement = document.documentElement,
  storage: Storage = localStorage,
): void {
  applyTheme(readTheme(storage.getItem(STORAGE_KEY)), root, storage);
}

export const THEME_LABEL: Record<Theme, TextKey> = {
  system: "themeSystem",
  light: "themeLight",
  dark: "themeDark",
};
