// The translator that every visible text, title and tooltip goes through.

import { language } from "./language.svelte";
import { dictionaries, type TextKey } from "./texts";

export type { TextKey };
export type TextParams = Record<string, string | number>;

function lookUp(table: Readonly<Record<string, string>>, key: string): string | undefined {
  // Own entries only: "toString" or "constructor" must not be found on every object.
  return Object.hasOwn(table, key) ? table[key] : undefined;
}

/**
 * The key's text in the current language, else in English, else the key itself, with each
 * `{name}` replaced by its parameter. One pass over the template: a value that itself holds a
 * placeholder is not expanded again. Placeholders without a parameter stay as they are.
 */
export function translate(key: TextKey, params?: TextParams): string {
  const text =
    lookUp(dictionaries[language.current], key) ?? lookUp(dictionaries.en, key) ?? key;
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.hasOwn(params, name) ? String(params[name]) : whole,
  );
}

/**
 * A number as the current language writes it (a decimal comma in Russian, Spanish and German),
 * with `min` to `max` digits after the point and no grouping.
 */
export function decimalText(value: number, min: number, max = min): string {
  return value.toLocaleString(language.current, {
    minimumFractionDigits: min,
    maximumFractionDigits: max,
    useGrouping: false,
  });
}
