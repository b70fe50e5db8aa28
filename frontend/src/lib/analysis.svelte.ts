// The Analysis, Trails and Exclude groups over the Lights list: what they analyse, count and
// exclude, and the notice that the trail plan went stale. The state they change is the quality
// store's; this module ties it to the frame list and the stack set.

import { untrack } from "svelte";
import { frames } from "./frames.svelte";
import { translate, type TextKey } from "./i18n";
import { options } from "./options.svelte";
import { showInfo } from "./page.svelte";
import { quality } from "./quality.svelte";
import { series } from "./series.svelte";

export interface ExcludeGroup {
  id: string;
  label: TextKey;
  /** Tooltip while some of the group is still in the stack. */
  excludeText: TextKey;
  /** Tooltip once all of it is excluded. */
  restoreText: TextKey;
  paths: readonly string[];
}

const okLightPaths = (): string[] => frames.okLights.map((f) => f.path);

/** "Analyze quality": every ok light, excluded ones and those of another size included. */
export function startAnalysis(): Promise<void> {
  return quality.startAnalysis(okLightPaths());
}

export function trailSwitchChanged(): Promise<void> {
  return quality.trailSwitchChanged(okLightPaths());
}

class QaGroups {
  /** Ok lights whose row carries a flag, in list order. */
  readonly flaggedPaths: string[] = $derived(
    frames.okLights.filter((f) => quality.hasFlags(f.path)).map((f) => f.path),
  );

  /** Frames of the stack set with a trail found in them. */
  readonly streakCount: number = $derived(
    options.stackSet.filter((f) => quality.qaResults.get(f.path)?.flags.includes("streak") ?? false).length,
  );

  readonly excludeGroups: ExcludeGroup[] = $derived([
    {
      id: "ex-time",
      label: "exTime",
      excludeText: "excludeTimeOutliers",
      restoreText: "restoreTimeOutliers",
      paths: [...series.timeOutliers.keys()],
    },
    {
      id: "ex-expo",
      label: "exExpo",
      excludeText: "excludeExpo",
      restoreText: "restoreExpo",
      paths: [...series.exposureOutliers.outliers.keys()],
    },
    {
      id: "ex-flagged",
      label: "exFlagged",
      excludeText: "excludeFlagged",
      restoreText: "restoreFlagged",
      paths: this.flaggedPaths,
    },
  ]);

  /** "Exclude all" shows while ok lights exist and none of them is excluded; else "Include all". */
  readonly offersExcludeAll = $derived(
    frames.okLights.length > 0 && frames.okLights.every((f) => !quality.excluded.has(f.path)),
  );

  /** A group is "on" when it has frames and every one of them is excluded. */
  isOn(group: ExcludeGroup): boolean {
    return group.paths.length > 0 && group.paths.every((p) => quality.excluded.has(p));
  }

  tooltip(group: ExcludeGroup): string {
    return translate(this.isOn(group) ? group.restoreText : group.excludeText, { n: group.paths.length });
  }

  /** Excludes the group's frames, or brings them all back once all are excluded. */
  toggleGroup(group: ExcludeGroup): void {
    quality.setIncluded(group.paths, this.isOn(group));
  }

  /** "Exclude all" or "Include all"; paths other than the ok lights' stay as they are. */
  toggleAll(): void {
    quality.setIncluded(okLightPaths(), !this.offersExcludeAll);
  }
}

export const qaGroups = new QaGroups();

/**
 * The page's reaction that tells once, each time the trail settings move away from the last
 * analysis, that its plan no longer fits. Called while the root view is created.
 */
export function installStaleNotice(): void {
  let wasStale = false;
  $effect(() => {
    const stale = quality.trailAnalysisStale;
    if (stale && !wasStale) untrack(() => showInfo(translate("analysisStale")));
    wasStale = stale;
  });
}
