// The exclusions, the view filter and the graded rows as far as the grid and the loupe use
// them. The analysis that fills `qaResults` and the series checks (frames of another size,
// far from the series in time, with another exposure) come with the Analysis groups; until
// then nothing is graded, of another size or out of the series.

import type { QaResultDto } from "./backend";
import { translate, type TextKey } from "./i18n";

export type ViewFilter = "all" | "flagged" | "excluded";

const FLAG_TEXT: ReadonlyMap<string, TextKey> = new Map([
  ["focus", "flagFocus"],
  ["wind", "flagWind"],
  ["cloud", "flagCloud"],
  ["shift", "flagShift"],
  ["streak", "flagStreak"],
]);

const NO_PATHS: ReadonlySet<string> = new Set();
const NO_MINUTES: ReadonlyMap<string, number> = new Map();

class Quality {
  /** Light frames left out of the stack; may hold paths no longer listed. Replaced whole. */
  excluded = $state.raw<ReadonlySet<string>>(NO_PATHS);
  viewFilter = $state<ViewFilter>("all");
  qaResults = $state.raw<ReadonlyMap<string, QaResultDto>>(new Map());

  // The series checks; empty until they exist.
  readonly seriesSize: string | null = null;
  readonly sizeMismatch: ReadonlySet<string> = NO_PATHS;
  readonly timeOutliers: ReadonlyMap<string, number> = NO_MINUTES;

  expoOutlierText(_path: string): string | null {
    return null;
  }

  toggleExcluded(path: string): void {
    const next = new Set(this.excluded);
    if (!next.delete(path)) next.add(path);
    this.excluded = next;
  }

  setIncluded(paths: readonly string[], include: boolean): void {
    if (paths.length === 0) return;
    const next = new Set(this.excluded);
    for (const p of paths) {
      if (include) next.delete(p);
      else next.add(p);
    }
    this.excluded = next;
  }

  /** Frames that left the Lights list for the Darks one take their grades and exclusions along. */
  forgetLights(paths: Iterable<string>): void {
    const excluded = new Set(this.excluded);
    const results = new Map(this.qaResults);
    for (const p of paths) {
      excluded.delete(p);
      results.delete(p);
    }
    this.excluded = excluded;
    this.qaResults = results;
  }

  /** The Lights list was cleared. */
  clearLights(): void {
    this.qaResults = new Map();
    this.excluded = NO_PATHS;
    this.viewFilter = "all";
  }

  hasFlags(path: string): boolean {
    return (this.qaResults.get(path)?.flags.length ?? 0) > 0;
  }

  /** The flagged badge's text; null without a row or without flags. */
  flagText(path: string): string | null {
    const row = this.qaResults.get(path);
    if (!row || row.flags.length === 0) return null;
    const flags = row.flags.map((f) => {
      const key = FLAG_TEXT.get(f);
      return key ? translate(key) : f;
    });
    return translate("qaTooltip", { flags: flags.join(", "), score: Math.round(row.score), stars: row.star_count });
  }

  /** The good badge's text, for a row without flags. */
  okText(path: string): string | null {
    const row = this.qaResults.get(path);
    if (!row || row.flags.length > 0) return null;
    return translate("qaOkTooltip", { score: Math.round(row.score), stars: row.star_count });
  }

  /** Whether the include box and the loupe's include button show for a path of the shown list. */
  canInclude(lightsShown: boolean, path: string): boolean {
    return lightsShown && !this.sizeMismatch.has(path);
  }
}

export const quality = new Quality();
