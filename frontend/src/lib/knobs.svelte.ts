// The trail knobs and the beacon switch: the values the back end holds, overridden once at
// start-up by those kept in local storage; from then on both are stored and sent on change.
// Also the open flag of the dialog that edits the knobs.

import type { StreakKnobsDto } from "./backend";
import { call } from "./commands";
import { ErrorPrefix, showError } from "./page.svelte";

export const DEFAULT_KNOBS: Readonly<StreakKnobsDto> = { detect: 50, scope: 50, protect: 50 };

export const trail = $state({
  knobs: { ...DEFAULT_KNOBS } as StreakKnobsDto,
  /** The start-up step has ended; only from then on are changes stored and sent. */
  knobsReady: false,
  /** The JSON text of the knobs last stored or taken at start-up. */
  storedKnobsText: "",
  beaconDetect: false,
  trailParamsOpen: false,
});

/** A knob change is stored and sent once the knobs have rested this long. */
export const KNOB_SEND_MS = 150;

export const KNOB_KEYS = ["detect", "scope", "protect"] as const;
export type KnobKey = (typeof KNOB_KEYS)[number];

/**
 * A copy of `knobs` with each key that `value` holds as a finite number taken from it, rounded
 * (halves up) and held within 0..100; anything else leaves the key as it was.
 */
export function mergeKnobs(knobs: StreakKnobsDto, value: unknown): StreakKnobsDto {
  const out = { ...knobs };
  if (typeof value !== "object" || value === null) return out;
  for (const key of KNOB_KEYS) {
    const v = (value as Record<string, unknown>)[key];
    if (typeof v === "number" && Number.isFinite(v)) {
      out[key] = Math.min(100, Math.max(0, Math.floor(v + 0.5)));
    }
  }
  return out;
}

/**
 * Start-up: take the back end's knobs, hand it the stored ones, then settle the beacon switch.
 * Any failure ends the sequence silently; the page keeps what it has by then.
 */
export async function loadKnobsAndBeacon(storage: Storage): Promise<void> {
  try {
    storage.removeItem("streakParams");
    trail.knobs = mergeKnobs(DEFAULT_KNOBS, await call("get_streak_knobs"));
    const stored = storage.getItem("streakKnobs");
    if (stored) {
      trail.knobs = mergeKnobs(trail.knobs, JSON.parse(stored));
      await call("set_streak_knobs", { knobs: { ...trail.knobs } });
    }
    trail.beaconDetect = await call("get_beacon_detect");
    const storedBeacon = storage.getItem("beaconDetect");
    if (storedBeacon !== null) {
      const want: unknown = JSON.parse(storedBeacon);
      // The page only ever stores "true" or "false"; anything else is unreadable.
      if (typeof want !== "boolean") return;
      if (want !== trail.beaconDetect) {
        trail.beaconDetect = want;
        await call("set_beacon_detect", { on: want });
      }
    }
  } catch {
    // Start-up keeps the defaults or the back end's values.
  } finally {
    trail.storedKnobsText = JSON.stringify(trail.knobs);
    trail.knobsReady = true;
  }
}

/**
 * "Catch aircraft beacons" changed on the page. Once the start-up sequence has ended the new
 * value is stored and sent at once, so that an analysis asked for right after it, which takes
 * the back end's switch, runs with it.
 */
export function setBeaconDetect(on: boolean): void {
  if (trail.beaconDetect === on) return;
  trail.beaconDetect = on;
  if (!trail.knobsReady) return;
  localStorage.setItem("beaconDetect", JSON.stringify(on));
  call("set_beacon_detect", { on }).catch((e: unknown) => showError(ErrorPrefix.beacon, e));
}

let sendTimer: ReturnType<typeof setTimeout> | null = null;

/**
 * After a change of the knobs: unless they read as last stored, they are stored and sent when
 * they have rested for a while, so a slider drag sends only where it stops.
 */
function knobsChanged(): void {
  if (!trail.knobsReady) return;
  const text = JSON.stringify(trail.knobs);
  if (text === trail.storedKnobsText) return;
  trail.storedKnobsText = text;
  if (sendTimer !== null) clearTimeout(sendTimer);
  sendTimer = setTimeout(() => {
    sendTimer = null;
    localStorage.setItem("streakKnobs", text);
    call("set_streak_knobs", { knobs: JSON.parse(text) as StreakKnobsDto }).catch((e: unknown) =>
      showError(ErrorPrefix.knobs, e),
    );
  }, KNOB_SEND_MS);
}

/** One knob's slider moved. */
export function setKnob(key: KnobKey, value: number): void {
  trail.knobs = mergeKnobs(trail.knobs, { [key]: value });
  knobsChanged();
}

/** Reset: the default knobs, through the same store-and-send as a slider. */
export function resetKnobs(): void {
  trail.knobs = { ...DEFAULT_KNOBS };
  knobsChanged();
}

export function openTrailParams(): void {
  trail.trailParamsOpen = true;
}

/** Whether the dialog was open. */
export function closeTrailParams(): boolean {
  if (!trail.trailParamsOpen) return false;
  trail.trailParamsOpen = false;
  return true;
}

/** A pending send dropped, for the test suites' fresh page. */
export function cancelKnobSend(): void {
  if (sendTimer !== null) clearTimeout(sendTimer);
  sendTimer = null;
}
