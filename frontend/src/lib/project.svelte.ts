// The user's work as one document: the autosave, the project files, the recent projects and
// the restore offer at start-up. The back end stores the document's text without reading it,
// so every value read back is checked here before it reaches a control.

import { openDialog, saveDialog } from "./bridge";
import { brushes } from "./brushes.svelte";
import { call } from "./commands";
import { frames } from "./frames.svelte";
import { GRID_STEP_MAX, GRID_STEP_MIN, GRID_STEP_START, grid } from "./grid.svelte";
import { fileStamp, nextTask } from "./helpers";
import { translate } from "./i18n";
import { language } from "./language.svelte";
import { look, type Depth, type ImageFormat } from "./look.svelte";
import { options, type StackMode } from "./options.svelte";
import { ErrorPrefix, clearError, errorText, page, showError, showErrorText, showStep } from "./page.svelte";
import { SENSITIVITY_MAX, SENSITIVITY_MIN, SENSITIVITY_START, quality } from "./quality.svelte";
import { run } from "./run.svelte";
import { RADIUS_MAX, RADIUS_MIN, sameStrokes, snapshotStrokes, type Point, type Stroke } from "./strokes";

/** One brush stroke as the document keeps it. */
export type StrokeRecord = Stroke;

export interface ProjectDocument {
  version: 1;
  lights: string[];
  darks: string[];
  excluded: string[];
  useDarks: boolean;
  useSelfHot: boolean;
  removeSparks: boolean;
  cutStreaks: boolean;
  mode: StackMode;
  reverse: boolean;
  exportFormat: ImageFormat;
  quality: number;
  exportDepth: Depth;
  qaSensitivity: number;
  gridStep: number;
  lookEv: number;
  lookContrast: number;
  lookWarmth: number;
  lookTint: number;
  strokes: StrokeRecord[];
  savedAt: string;
}

/** A document as read back: every key checked, absent or unusable ones at their defaults. */
export type ProjectValues = Omit<ProjectDocument, "version" | "savedAt"> & { savedAt: string | null };

export interface SessionOffer {
  json: string;
  frames: number;
  savedAt: string | null;
}

export const AUTOSAVE_MS = 800;
export const RECENTS_KEY = "recents";
export const RECENTS_MAX = 5;
export const PROJECT_EXTENSION = "lmv";

const MODES: readonly StackMode[] = ["lighten", "comet", "average"];
const FORMATS: readonly ImageFormat[] = ["jpeg", "png", "tiff", "psd"];

type Json = Record<string, unknown>;

function isObject(value: unknown): value is Json {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function boolOr(value: unknown, fallback: boolean): boolean {
  return typeof value === "boolean" ? value : fallback;
}

/** A finite number clamped into the control's range; anything else the default. */
function numberIn(value: unknown, min: number, max: number, fallback: number): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return fallback;
  return Math.min(max, Math.max(min, value));
}

function oneOf<T extends string>(value: unknown, allowed: readonly T[], fallback: T): T {
  return allowed.includes(value as T) ? (value as T) : fallback;
}

/** The texts of a list; a value that is no list gives none. */
function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];
}

function isPoint(value: unknown): value is Point {
  if (!Array.isArray(value) || value.length !== 2) return false;
  const [x, y] = value as unknown[];
  return typeof x === "number" && typeof y === "number" && Number.isFinite(x) && Number.isFinite(y);
}

/**
 * The usable points of a parsed list. The parsed list itself when all are usable: a project
 * holds up to millions of points, and copying each would keep the page busy for seconds.
 */
function readPoints(value: unknown[]): Point[] {
  let kept: Point[] | null = null;
  for (let i = 0; i < value.length; i++) {
    const p = value[i];
    if (isPoint(p)) kept?.push(p);
    else if (kept === null) kept = value.slice(0, i) as Point[];
  }
  return kept ?? (value as Point[]);
}

/** Strokes with their unusable points dropped; one without a point or a radius goes. */
export function readStrokes(value: unknown): StrokeRecord[] {
  if (!Array.isArray(value)) return [];
  const out: StrokeRecord[] = [];
  for (const item of value) {
    if (!isObject(item) || !Array.isArray(item.points)) continue;
    if (typeof item.radius !== "number" || !Number.isFinite(item.radius)) continue;
    const points = readPoints(item.points);
    if (points.length === 0) continue;
    out.push({
      points,
      radius: Math.min(RADIUS_MAX, Math.max(RADIUS_MIN, item.radius)),
      calm: item.calm === true,
    });
  }
  return out;
}

/** Every key of a parsed document, checked; absent (missing or null) keys take their defaults. */
export function readProjectValues(doc: Json): ProjectValues {
  const depth = doc.exportDepth === 8 ? 8 : 16;
  return {
    lights: texts(doc.lights),
    darks: texts(doc.darks),
    excluded: texts(doc.excluded),
    useDarks: boolOr(doc.useDarks, true),
    useSelfHot: boolOr(doc.useSelfHot, false),
    removeSparks: boolOr(doc.removeSparks, false),
    cutStreaks: boolOr(doc.cutStreaks, false),
    mode: oneOf(doc.mode, MODES, "lighten"),
    reverse: boolOr(doc.reverse, false),
    exportFormat: oneOf(doc.exportFormat, FORMATS, "jpeg"),
    quality: Math.round(numberIn(doc.quality, 1, 100, 93)),
    exportDepth: depth,
    qaSensitivity: numberIn(doc.qaSensitivity, SENSITIVITY_MIN, SENSITIVITY_MAX, SENSITIVITY_START),
    gridStep: Math.round(numberIn(doc.gridStep, GRID_STEP_MIN, GRID_STEP_MAX, GRID_STEP_START)),
    lookEv: numberIn(doc.lookEv, -2, 3, 0),
    lookContrast: numberIn(doc.lookContrast, 0, 100, 0),
    lookWarmth: numberIn(doc.lookWarmth, -100, 100, 0),
    lookTint: numberIn(doc.lookTint, -100, 100, 0),
    strokes: readStrokes(doc.strokes),
    savedAt: typeof doc.savedAt === "string" ? doc.savedAt : null,
  };
}

/** A document's text parsed; throws the parser's error, or one for a value that is no object. */
export function parseProject(text: string): Json {
  const value: unknown = JSON.parse(text);
  if (!isObject(value)) throw new Error("the document is not a JSON object");
  return value;
}

/** The recent projects as stored; anything else than a list of texts counts as none. */
export function readRecents(stored: string | null): string[] {
  if (stored === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(stored);
  } catch {
    return [];
  }
  return [...new Set(texts(value))].slice(0, RECENTS_MAX);
}

/** The Restore row's tooltip. */
export function sessionLabel(offer: SessionOffer, locale: string = language.current): string {
  const count = translate("framesCount", { n: offer.frames });
  if (offer.savedAt === null) return count;
  const at = new Date(offer.savedAt);
  if (Number.isNaN(at.getTime())) return count;
  const when = at.toLocaleString(locale, { dateStyle: "short", timeStyle: "short" });
  return `${when} · ${count}`;
}

class Project {
  /** True until the start-up check of the autosave has ended, and during every load. */
  projectLoading = $state(true);
  sessionOffer = $state.raw<SessionOffer | null>(null);
  recents = $state.raw<string[]>([]);

  /** Only the latest load applies its scans' answers and ends the loading state. */
  private loadNumber = 0;
  /** The latest load has not ended yet. */
  private loadActive = false;
  private storage: Storage | null = typeof localStorage === "undefined" ? null : localStorage;

  buildProjectDocument(): ProjectDocument {
    return {
      version: 1,
      lights: frames.lights.map((r) => r.path),
      darks: frames.darks.map((r) => r.path),
      excluded: [...quality.excluded],
      useDarks: options.useDarks,
      useSelfHot: options.useSelfHot,
      removeSparks: options.removeSparks,
      cutStreaks: quality.cutStreaks,
      mode: options.mode,
      reverse: options.reverse,
      exportFormat: look.exportFormat,
      quality: look.quality,
      exportDepth: look.exportDepth,
      qaSensitivity: quality.qaSensitivity,
      gridStep: grid.gridStep,
      lookEv: look.ev,
      lookContrast: look.contrast,
      lookWarmth: look.warmth,
      lookTint: look.tint,
      strokes: snapshotStrokes(brushes.strokes),
      savedAt: new Date().toISOString(),
    };
  }

  /** The option group: the switches and settings start-up takes from the autosave unasked. */
  applyProjectOptions(v: ProjectValues): void {
    options.applyOptions(v);
    quality.applyProjectSwitches(v.qaSensitivity, v.cutStreaks);
    look.applyExport(v.exportFormat, v.quality, v.exportDepth);
    grid.setGridStep(v.gridStep);
  }

  /**
   * Replaces the work with a document's and scans its files again. A running analysis and a
   * running stack are stopped first. Resolves when both scans have ended (false when a later
   * load took over meanwhile); rejects when a scan fails.
   */
  async loadProjectDocument(doc: Json): Promise<boolean> {
    const number = ++this.loadNumber;
    const current = () => number === this.loadNumber;
    this.projectLoading = true;
    this.loadActive = true;
    try {
      const v = readProjectValues(doc);
      this.applyProjectOptions(v);
      look.applyLook(v.lookEv, v.lookContrast, v.lookWarmth, v.lookTint);
      run.dropForLoad();
      quality.forgetAnalysis();
      quality.applyProjectState(v.qaSensitivity, v.cutStreaks, v.excluded);
      grid.clearSelection();
      brushes.loadStrokes(v.strokes);
      await frames.replaceLists(v.lights, v.darks, current);
      return current();
    } finally {
      if (current()) {
        this.loadActive = false;
        this.projectLoading = false;
      }
    }
  }

  /** Start-up: reads the autosave, takes its option group and offers to restore its lists. */
  async checkSession(storage: Storage | null): Promise<void> {
    this.storage = storage;
    this.recents = readRecents(storage?.getItem(RECENTS_KEY) ?? null);
    try {
      const text = await call("load_session");
      if (typeof text === "string" && text !== "") {
        const v = readProjectValues(parseProject(text));
        this.applyProjectOptions(v);
        if (v.lights.length > 0 || v.darks.length > 0) {
          this.sessionOffer = { json: text, frames: v.lights.length, savedAt: v.savedAt };
        }
      }
    } catch {
      // No usable autosave: the page keeps its defaults.
    } finally {
      // A Restore pressed meanwhile ends the loading state itself.
      if (!this.loadActive) this.projectLoading = false;
    }
  }

  async restoreSession(): Promise<void> {
    const offer = this.sessionOffer;
    if (offer === null) return;
    this.sessionOffer = null;
    try {
      const doc = parseProject(offer.json);
      await nextTask();
      await this.loadProjectDocument(doc);
    } catch (e) {
      showError(ErrorPrefix.session, e);
    }
  }

  async forgetSession(): Promise<void> {
    try {
      await call("clear_session");
      this.sessionOffer = null;
    } catch (e) {
      showError(ErrorPrefix.session, e);
    }
  }

  async saveProject(): Promise<void> {
    const path = await saveDialog({
      defaultPath: `${fileStamp()}.${PROJECT_EXTENSION}`,
      filters: [{ name: "Lumivane", extensions: [PROJECT_EXTENSION] }],
    });
    if (path === null) return;
    try {
      await call("write_project", { path, json: JSON.stringify(this.buildProjectDocument(), null, 2) });
      this.rememberRecent(path);
    } catch (e) {
      showError(ErrorPrefix.project, e);
    }
  }

  async openProject(path?: string): Promise<void> {
    let chosen = path ?? null;
    if (chosen === null) {
      const answer = await openDialog({
        multiple: false,
        filters: [{ name: "Lumivane", extensions: [PROJECT_EXTENSION, "lumivane"] }],
      });
      chosen = Array.isArray(answer) ? (answer[0] ?? null) : answer;
      if (chosen === null) return;
    }
    try {
      const text = await call("read_project", { path: chosen });
      // The reply was parsed in this task; a large document's parse and reading each get their
      // own, so the page paints between them.
      await nextTask();
      const doc = parseProject(text);
      await nextTask();
      if (!(await this.loadProjectDocument(doc))) return;
      this.rememberRecent(chosen);
      showStep("frames");
    } catch (e) {
      showError(ErrorPrefix.project, e);
    }
  }

  rememberRecent(path: string): void {
    this.storeRecents([path, ...this.recents.filter((p) => p !== path)].slice(0, RECENTS_MAX));
  }

  forgetRecent(path: string): void {
    this.storeRecents(this.recents.filter((p) => p !== path));
  }

  private storeRecents(list: string[]): void {
    this.recents = list;
    try {
      this.storage?.setItem(RECENTS_KEY, JSON.stringify(list));
    } catch {
      // A full or refused storage keeps the list for this page only.
    }
  }
}

export const project = new Project();

/** The notice of the failing autosave while it is shown; null when the last save went well. */
let autosaveNotice: string | null = null;

/** One notice for a run of failing saves, with the first one's text. */
function autosaveFailed(reason: unknown): void {
  if (autosaveNotice !== null) return;
  autosaveNotice = translate("autosaveFailed", { text: errorText(reason) });
  showErrorText(autosaveNotice);
}

/** A good save takes the notice away, unless something else has been shown since. */
function autosaveSucceeded(): void {
  if (autosaveNotice !== null && page.errorToast === autosaveNotice) clearError();
  autosaveNotice = null;
}

/** The strokes' JSON text as last written, for the next save while they stay the same. */
let writtenStrokes: { strokes: readonly Stroke[]; text: string } | null = null;

function strokesJson(strokes: readonly Stroke[]): string {
  if (writtenStrokes === null || !sameStrokes(writtenStrokes.strokes, strokes)) {
    writtenStrokes = { strokes, text: JSON.stringify(strokes) };
  }
  return writtenStrokes.text;
}

/**
 * The document as compact JSON, the same text as `JSON.stringify` gives. The strokes, the
 * document's bulk, are written again only when they changed since the last time.
 */
export function compactDocumentText(doc: ProjectDocument): string {
  const { strokes, savedAt, ...head } = doc;
  const start = JSON.stringify(head);
  return `${start.slice(0, -1)},"strokes":${strokesJson(strokes)},"savedAt":${JSON.stringify(savedAt)}}`;
}

/**
 * The autosave: 800 ms after the last change of anything the document holds, one save of it;
 * none while a load runs or while both lists are empty. Called while the root view is created.
 * The text is written when the save is due, not at every change: a scan changes the lists
 * many times a second.
 */
export function installAutosave(): void {
  $effect(() => {
    const doc = project.buildProjectDocument();
    if (project.projectLoading || (doc.lights.length === 0 && doc.darks.length === 0)) return;
    const timer = setTimeout(() => {
      call("save_session", { json: compactDocumentText(doc) }).then(autosaveSucceeded, autosaveFailed);
    }, AUTOSAVE_MS);
    return () => clearTimeout(timer);
  });
}
