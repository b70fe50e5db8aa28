// The brushes: the strokes painted over a finished stack, the gesture being painted, undo and
// redo, the tool's switches, and handing the strokes to the back end before a run takes them.
// The overlay maps pointer events and calls the gesture operations; the run calls the send.

import { call } from "./commands";
import {
  MIN_TRAVEL,
  RADIUS_MAX,
  RADIUS_MIN,
  RADIUS_START,
  eraseAlong,
  pushSnapshot,
  sameStrokes,
  snapshotStrokes,
  snap45,
  wheelRadius,
  type Point,
  type PointerPlace,
  type Stroke,
} from "./strokes";

export interface StraightSegment {
  start: Point;
  end: Point;
  erase: boolean;
}

/** A press on the overlay, mapped. */
export interface Press extends PointerPlace {
  button: number;
  alt: boolean;
  /** A finished run's result is shown; presses need one. */
  ready: boolean;
}

/** A move over the overlay, mapped. */
export interface Move extends PointerPlace {
  shift: boolean;
  /** The buttons held, as `PointerEvent.buttons` tells them. */
  buttons: number;
}

const LEFT = 0;
const RIGHT = 2;
const LEFT_HELD = 1;
const RIGHT_HELD = 2;

class Brushes {
  brushActive = $state(false);
  /** The dark brush is selected; else the trail brush. */
  brushCalm = $state(false);
  currentRadius = $state(RADIUS_START);
  strokes = $state.raw<readonly Stroke[]>([]);
  masksHidden = $state(false);
  /** Space is held with the tool on. */
  maskPeek = $state(false);
  strokeUndo = $state.raw<Stroke[][]>([]);
  strokeRedo = $state.raw<Stroke[][]>([]);
  /** The strokes last sent successfully; the back end starts with none. */
  sentStrokes: readonly Stroke[] = [];
  /** The strokes at the last run start, load or clear of the light list. */
  stackedStrokes = $state.raw<readonly Stroke[]>([]);

  // The gesture in progress. The overlay draws it after every pointer event, so it needs no
  // reactivity of its own.
  pendingStroke: Stroke | null = null;
  straightSegment: StraightSegment | null = null;
  eraserPoint: Point | null = null;
  lastRecorded: { x: number; y: number } | null = null;
  /** Centre of the cursor ring, in layout pixels. */
  cursor: { x: number; y: number } | null = null;

  readonly visible = $derived(!this.masksHidden && !this.maskPeek);
  /** The strokes differ from those the shown result was stacked with. */
  readonly changedSinceStack = $derived(!sameStrokes(this.strokes, this.stackedStrokes));

  get gestureActive(): boolean {
    return this.pendingStroke !== null || this.eraserPoint !== null || this.straightSegment !== null;
  }

  /** An erase is being made: freehand or as a straight segment. */
  get erasing(): boolean {
    return this.eraserPoint !== null || this.straightSegment?.erase === true;
  }

  /** One of the two kind buttons: the lit one switches the tool off, the other selects its kind. */
  toggle(calm: boolean): void {
    if (this.brushActive && this.brushCalm === calm) {
      this.brushActive = false;
    } else {
      if (!this.brushActive) this.masksHidden = false;
      this.brushActive = true;
      this.brushCalm = calm;
    }
    this.maskPeek = false;
  }

  /** Q: the other kind. */
  switchKind(): void {
    this.brushCalm = !this.brushCalm;
  }

  setRadius(radius: number): void {
    this.currentRadius = Math.min(RADIUS_MAX, Math.max(RADIUS_MIN, Math.round(radius)));
  }

  /** Shift with the wheel over the preview. */
  wheel(deltaY: number): void {
    this.currentRadius = wheelRadius(this.currentRadius, deltaY);
  }

  toggleHidden(): void {
    this.masksHidden = !this.masksHidden;
  }

  setPeek(on: boolean): void {
    this.maskPeek = on;
  }

  /** Before a change of the strokes: a snapshot to come back to; a new change ends the redo list. */
  private recordUndo(): void {
    this.strokeUndo = pushSnapshot(this.strokeUndo, snapshotStrokes(this.strokes));
    this.strokeRedo = [];
  }

  clear(): void {
    if (this.strokes.length === 0) return;
    this.recordUndo();
    this.strokes = [];
  }

  undo(): void {
    const last = this.strokeUndo.at(-1);
    if (this.gestureActive || last === undefined) return;
    this.strokeRedo = [...this.strokeRedo, snapshotStrokes(this.strokes)];
    this.strokes = last;
    this.strokeUndo = this.strokeUndo.slice(0, -1);
  }

  redo(): void {
    const last = this.strokeRedo.at(-1);
    if (this.gestureActive || last === undefined) return;
    this.strokeUndo = pushSnapshot(this.strokeUndo, snapshotStrokes(this.strokes));
    this.strokes = last;
    this.strokeRedo = this.strokeRedo.slice(0, -1);
  }

  private erase(a: Point, b: Point): void {
    const next = eraseAlong(this.strokes, a, b, this.currentRadius);
    if (next !== this.strokes) this.strokes = next;
  }

  private newStroke(points: Point[]): Stroke {
    return { points, radius: this.currentRadius, calm: this.brushCalm };
  }

  /** Ends a freehand erase, and adds the stroke being painted, if any. */
  private commit(): void {
    this.eraserPoint = null;
    const stroke = this.pendingStroke;
    if (stroke === null) return;
    this.recordUndo();
    this.strokes = [...this.strokes, stroke];
    this.pendingStroke = null;
    this.lastRecorded = null;
  }

  private finishSegment(): void {
    const seg = this.straightSegment;
    if (seg === null) return;
    this.straightSegment = null;
    if (seg.erase) {
      this.recordUndo();
      this.erase(seg.start, seg.end);
    } else {
      if (this.pendingStroke) this.pendingStroke.points = [seg.start, seg.end];
      this.commit();
    }
  }

  /** Whether the press was taken (its default is then to be prevented). */
  press(p: Press): boolean {
    if (!p.ready || (p.button !== LEFT && p.button !== RIGHT)) return false;
    // A gesture whose release never arrived ends as a release would.
    this.release();
    this.cursor = p.layout;
    const at = p.point;
    if (p.alt) {
      this.straightSegment = { start: at, end: at, erase: p.button === RIGHT };
      if (p.button === LEFT) this.pendingStroke = this.newStroke([at, at]);
    } else if (p.button === RIGHT) {
      this.recordUndo();
      this.eraserPoint = at;
      this.erase(at, at);
    } else {
      this.pendingStroke = this.newStroke([at]);
      this.lastRecorded = p.layout;
    }
    return true;
  }

  move(m: Move): void {
    this.cursor = m.layout;
    const p = m.point;
    const seg = this.straightSegment;
    if (seg !== null) {
      const end = m.shift ? snap45(seg.start, p) : p;
      const held = (m.buttons & (seg.erase ? RIGHT_HELD : LEFT_HELD)) !== 0;
      if (!held) {
        this.finishSegment();
        return;
      }
      seg.end = end;
      if (!seg.erase && this.pendingStroke) this.pendingStroke.points = [seg.start, end];
    } else if (this.eraserPoint !== null) {
      if ((m.buttons & RIGHT_HELD) === 0) {
        this.eraserPoint = null;
        return;
      }
      this.erase(this.eraserPoint, p);
      this.eraserPoint = p;
    } else if (this.pendingStroke !== null && this.lastRecorded !== null) {
      if ((m.buttons & LEFT_HELD) === 0) {
        this.commit();
        return;
      }
      const last = this.lastRecorded;
      if (Math.hypot(m.layout.x - last.x, m.layout.y - last.y) >= MIN_TRAVEL) {
        this.pendingStroke.points.push(p);
        this.lastRecorded = m.layout;
      }
    }
  }

  /** Pointer up or cancel. */
  release(): void {
    if (this.straightSegment !== null) this.finishSegment();
    else this.commit();
  }

  /** The pointer left the overlay: the gesture ends and the ring goes. */
  leave(): void {
    this.release();
    this.cursor = null;
  }

  /** The strokes changed since the last successful send. */
  get unsent(): boolean {
    return !sameStrokes(this.strokes, this.sentStrokes);
  }

  /** Hands the strokes to the back end when they changed since the last successful send. */
  async syncStrokes(): Promise<void> {
    const snapshot = snapshotStrokes(this.strokes);
    if (sameStrokes(snapshot, this.sentStrokes)) return;
    await call("set_manual_strokes", { strokes: snapshot.filter((s) => s.calm !== true) });
    await call("set_calm_strokes", { strokes: snapshot.filter((s) => s.calm === true) });
    this.sentStrokes = snapshot;
  }

  /** A run starts with the strokes as they are now. */
  markStacked(): void {
    this.stackedStrokes = this.strokes;
  }

  /** A project or the session loaded: its strokes, already stacked as far as Restack goes. */
  loadStrokes(strokes: readonly Stroke[]): void {
    this.strokes = snapshotStrokes(strokes);
    this.stackedStrokes = this.strokes;
    this.strokeUndo = [];
    this.strokeRedo = [];
    this.brushActive = false;
    this.maskPeek = false;
    this.forgetGesture();
    // In a task of its own: writing a large list for the back end takes a while, and the load
    // has just read it.
    setTimeout(() => this.syncStrokes().catch(() => {}), 0);
  }

  /** The light list was cleared: no strokes, nothing to undo; the next run start sends. */
  clearForLights(): void {
    this.strokes = [];
    this.stackedStrokes = [];
    this.strokeUndo = [];
    this.strokeRedo = [];
    this.forgetGesture();
  }

  private forgetGesture(): void {
    this.pendingStroke = null;
    this.straightSegment = null;
    this.eraserPoint = null;
    this.lastRecorded = null;
  }

  /** Back to how the page starts. */
  reset(): void {
    this.brushActive = false;
    this.brushCalm = false;
    this.currentRadius = RADIUS_START;
    this.strokes = [];
    this.masksHidden = false;
    this.maskPeek = false;
    this.strokeUndo = [];
    this.strokeRedo = [];
    this.sentStrokes = [];
    this.stackedStrokes = [];
    this.forgetGesture();
    this.cursor = null;
  }
}

export const brushes = new Brushes();
