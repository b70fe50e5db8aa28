// The stacking options of the Frames step and what a run is given from them.

import type { StackModeDto } from "./backend";
import type { ArgsOf } from "./commands";
import { frames, type OkFrame } from "./frames.svelte";
import { quality } from "./quality.svelte";
import { series } from "./series.svelte";

export type StackMode = "lighten" | "comet" | "average";

class StackOptions {
  mode = $state<StackMode>("lighten");
  reverse = $state(false);
  useDarks = $state(true);
  useSelfHot = $state(false);
  removeSparks = $state(false);

  /** A loaded project's switches. */
  applyOptions(o: {
    mode: StackMode;
    reverse: boolean;
    useDarks: boolean;
    useSelfHot: boolean;
    removeSparks: boolean;
  }): void {
    this.mode = o.mode;
    this.reverse = o.reverse;
    this.useDarks = o.useDarks;
    this.useSelfHot = o.useSelfHot;
    this.removeSparks = o.removeSparks;
  }

  /** The frames a run stacks: the ok lights neither excluded nor of another size, in list order. */
  readonly stackSet: OkFrame[] = $derived(
    frames.okLights.filter((f) => !quality.excluded.has(f.path) && !series.sizeMismatch.has(f.path)),
  );
  readonly stackHasRaw = $derived(this.stackSet.some((f) => f.kind === "Raw"));
  readonly darksInUse = $derived(this.useDarks && frames.okDarks.length > 0);

  /** A comet's tail spans the whole set; the direction only matters to a comet. */
  readonly modeArgument: StackModeDto = $derived(
    this.mode === "comet"
      ? { mode: "comet", tail_frames: this.stackSet.length, reverse: this.reverse }
      : { mode: this.mode },
  );

  /** What `start_stack` receives, worked out from the values at this moment. */
  startArguments(onEvent: ArgsOf<"start_stack">["onEvent"]): ArgsOf<"start_stack"> {
    return {
      paths: this.stackSet.map((f) => f.path),
      darks: this.useDarks ? frames.okDarks.map((f) => f.path) : [],
      selfHot: this.useSelfHot && this.stackHasRaw && !this.darksInUse,
      removeSparks: this.removeSparks && this.stackHasRaw,
      mode: this.modeArgument,
      // Without an analysis that looked for trails there is no plan to cut them by.
      removeStreaks: quality.cutStreaks && !quality.trailAnalysisMissing,
      onEvent,
    };
  }
}

export const options = new StackOptions();
