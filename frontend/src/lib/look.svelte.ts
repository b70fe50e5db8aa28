// The Look (raw development of the finished stack) and the image export.

import { untrack } from "svelte";
import type { ExportFormat, LookParams } from "./backend";
import { saveDialog } from "./bridge";
import { coalesced } from "./coalesce";
import { call } from "./commands";
import { fileStamp } from "./helpers";
import { language } from "./language.svelte";
import { options } from "./options.svelte";
import { ErrorPrefix, showError } from "./page.svelte";
import { view } from "./preview.svelte";
import { result } from "./result.svelte";
import { run } from "./run.svelte";

export type ImageFormat = "jpeg" | "png" | "tiff" | "psd";
export type Depth = 16 | 8;

export const NEUTRAL_LOOK: Readonly<LookParams> = { exposureEv: 0, contrast: 0, warmth: 0, tint: 0 };

/** Exposure as shown: one decimal in the language's number format, a true minus sign. */
export function evText(v: number, locale: string): string {
  const a = Math.round(v * 10) / 10;
  if (a === 0) return "0 EV";
  const digits = Math.abs(a).toLocaleString(locale, {
    minimumFractionDigits: 1,
    maximumFractionDigits: 1,
    useGrouping: false,
  });
  return `${a > 0 ? "+" : "\u2212"}${digits} EV`;
}

/** Warmth and tint: a plus for positive values. */
export function signedText(v: number): string {
  return v > 0 ? `+${v}` : String(v);
}

class LookAndExport {
  ev = $state(0);
  contrast = $state(0);
  warmth = $state(0);
  tint = $state(0);

  exportFormat = $state<ImageFormat>("jpeg");
  quality = $state(93);
  exportDepth = $state<Depth>(16);
  exportRunning = $state(false);

  /**
   * Camera JPEGs come developed already: the look is for raw stacks only. While a run goes or
   * its outcome is shown, the raw-ness of that run counts, else that of the stack set.
   */
  readonly enabled = $derived(
    (run.running || run.outcome !== null) && result.hasRaw !== null ? result.hasRaw : options.stackHasRaw,
  );

  readonly extension = $derived(this.exportFormat === "jpeg" ? "jpg" : this.exportFormat);

  readonly evLabel = $derived(evText(this.ev, language.current));

  applyLook(ev: number, contrast: number, warmth: number, tint: number): void {
    this.ev = ev;
    this.contrast = contrast;
    this.warmth = warmth;
    this.tint = tint;
  }

  applyExport(format: ImageFormat, quality: number, depth: Depth): void {
    this.exportFormat = format;
    this.quality = quality;
    this.exportDepth = depth;
  }

  /** Neutral while disabled; the slider values stay and come back when it is enabled. */
  lookAsSent(): LookParams {
    if (!this.enabled) return { ...NEUTRAL_LOOK };
    return {
      exposureEv: this.ev,
      contrast: this.contrast / 100,
      warmth: this.warmth / 100,
      tint: this.tint / 100,
    };
  }

  /**
   * Hands the look to the back end. One call at a time; changes during it lead to one more
   * call with the values of that moment.
   */
  async sendLook(): Promise<void> {
    try {
      await this.sendCoalesced();
    } catch {
      // Nothing is shown; the next change sends the look again.
    }
  }

  private readonly sendCoalesced = coalesced(async () => {
    const job = result.jobId;
    const version = await call("set_look", { job, ...this.lookAsSent() });
    // 0: no result to develop yet. The view drops an answer for a job no longer shown.
    if (version > 0 && job !== null) view.showDeveloped(job, version);
  });

  exportArgument(): ExportFormat {
    return this.exportFormat === "jpeg"
      ? { format: "jpeg", quality: this.quality }
      : { format: this.exportFormat, depth: this.exportDepth };
  }

  /** Save: the save dialog, then the export of the current job to the chosen path. */
  async saveImage(): Promise<void> {
    if (result.jobId === null) return;
    const extension = this.extension;
    const path = await saveDialog({
      defaultPath: `lumivane_${fileStamp()}.${extension}`,
      filters: [{ name: this.exportFormat.toUpperCase(), extensions: [extension] }],
    });
    const job = result.jobId;
    if (path === null || job === null) return;
    const format = this.exportArgument();
    this.exportRunning = true;
    try {
      await call("export_image", { job, path, format });
    } catch (e) {
      showError(ErrorPrefix.export, e);
    } finally {
      this.exportRunning = false;
    }
  }
}

export const look = new LookAndExport();

/**
 * The page's reaction that sends the look: once after the first render and on every change of
 * the four values or of whether the look applies. Called while the root view is created.
 */
export function installLookReaction(): void {
  $effect(() => {
    void [look.ev, look.contrast, look.warmth, look.tint, look.enabled];
    untrack(() => void look.sendLook());
  });
}
