// The current language: chosen once before the page is built, changed only by the select.

export type LanguageId = "ru" | "en" | "es" | "de";

/** The select's options, in its order; each label is the language's own name. */
export const LANGUAGES: readonly { id: LanguageId; label: string }[] = [
  { id: "ru", label: "Русский" },
  { id: "en", label: "English" },
  { id: "es", label: "Español" },
  { id: "de", label: "Deutsch" },
];

const STORAGE_KEY = "locale";

export const language = $state({ current: "en" as LanguageId });

function isLanguageId(value: unknown): value is LanguageId {
  return LANGUAGES.some((l) => l.id === value);
}

/** A stored id wins; otherwise the web view's tag by its first letters; English for the rest. */
export function chooseLanguage(stored: string | null, viewTag: string): LanguageId {
  if (isLanguageId(stored)) return stored;
  const tag = viewTag.toLowerCase();
  for (const id of ["ru", "es", "de"] as const) {
    if (tag.startsWith(id)) return id;
  }
  return "en";
}

/**
 * The choice at start. It is not stored: a stored value that is not one of the ids stays in
 * local storage until the user picks a language.
 */
export function initLanguage(storage: Storage, viewTag: string, root: HTMLElement): void {
  language.current = chooseLanguage(storage.getItem(STORAGE_KEY), viewTag);
  root.lang = language.current;
}

export function setLanguage(
  id: LanguageId,
  storage: Storage = localStorage,
  root: HTMLElement = document.documentElement,
): void {
  language.current = id;
  storage.setItem(STORAGE_KEY, id);
  root.lang = id;
}
