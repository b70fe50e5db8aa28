// Page-wide state that no single area owns, and the two toasts. Other stores change it only
// through the functions here.

import type { CommandName } from "./commands";

export type Step = "frames" | "stack";
export type Bucket = "lights" | "darks";

export const page = $state({
  step: "frames" as Step,
  bucket: "lights" as Bucket,
  /** Operation prefix and rejection text; the toast puts the word "Error: " before it. */
  errorToast: null as string | null,
  infoToast: null as string | null,
  /** Files from outside are being dragged over the window. */
  dragOver: false,
});

/** A command's name as the prefix of its errors; a renamed command fails the type check here. */
function commandPrefix<K extends CommandName>(name: K): `${K}: ` {
  return `${name}: `;
}

/** The operation prefixes of the error toast. */
export const ErrorPrefix = {
  session: "session: ",
  project: "project: ",
  scan: commandPrefix("scan_paths"),
  open: "open: ",
  qa: "qa: ",
  beacon: "beacon detect: ",
  knobs: "streak knobs: ",
  strokes: "manual strokes: ",
  startStack: commandPrefix("start_stack"),
  resumeStack: commandPrefix("resume_stack"),
  preview: "preview: ",
  export: "export: ",
  timelapse: "timelapse: ",
  unhandled: "unhandled: ",
  error: "error: ",
} as const;

export const INFO_MS = 6000;

let infoTimer: ReturnType<typeof setTimeout> | null = null;

function cancelInfoTimer(): void {
  if (infoTimer !== null) clearTimeout(infoTimer);
  infoTimer = null;
}

/** Shows a confirmation for six seconds from now, replacing any earlier one. */
export function showInfo(text: string): void {
  page.infoToast = text;
  cancelInfoTimer();
  infoTimer = setTimeout(() => {
    infoTimer = null;
    page.infoToast = null;
  }, INFO_MS);
}

/** Removes the info toast and its timer (an analysis or a run is starting). */
export function hideInfo(): void {
  cancelInfoTimer();
  page.infoToast = null;
}

/** A rejection value as text: the back end's texts arrive as they are. */
export function errorText(reason: unknown): string {
  return reason instanceof Error ? reason.message : String(reason);
}

/** Reports a failed operation in the error toast, under that operation's prefix. */
export function showError(prefix: string, reason: unknown): void {
  page.errorToast = prefix + errorText(reason);
}

/** A text shown as it is, without an operation's prefix (a run's own failure message). */
export function showErrorText(text: string): void {
  page.errorToast = text;
}

/** The error toast's close button; a run's start or resume clears it too. */
export function clearError(): void {
  page.errorToast = null;
}

/** The info toast's close button. Its timer goes on and later clears the already empty toast. */
export function closeInfo(): void {
  page.infoToast = null;
}

export function showStep(step: Step): void {
  page.step = step;
}

export function showBucket(bucket: Bucket): void {
  page.bucket = bucket;
}

export function setDragOver(on: boolean): void {
  page.dragOver = on;
}
