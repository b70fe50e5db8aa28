// The page's texts in its four languages, one table per language.

import type { LanguageId } from "../language.svelte";
import { de } from "./de";
import { en, type TextKey } from "./en";
import { es } from "./es";
import { ru } from "./ru";

export type { TextKey };

export const dictionaries: Record<LanguageId, Readonly<Record<TextKey, string>>> = { ru, en, es, de };
