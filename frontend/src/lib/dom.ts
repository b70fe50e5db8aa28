// Element wiring that several views share: size watching, Esc for an overlay, backdrop clicks
// and pointer drags.

/** Calls `measure` now and on every resize of `el` or the window; returns the undo. */
export function watchSize(el: HTMLElement, measure: () => void): () => void {
  measure();
  const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
  observer?.observe(el);
  window.addEventListener("resize", measure);
  return () => {
    observer?.disconnect();
    window.removeEventListener("resize", measure);
  };
}

/**
 * Gives Esc to an overlay before any other key listener sees it: `take` says whether it used
 * the key, which then goes no further. Returns the undo.
 */
export function takeEscape(take: () => boolean): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Escape" || !take()) return;
    e.preventDefault();
    e.stopImmediatePropagation();
  };
  window.addEventListener("keydown", onKey, { capture: true });
  return () => window.removeEventListener("keydown", onKey, { capture: true });
}

/**
 * Handlers for an overlay that closes on a click on itself. Only a click that began with a
 * press on the overlay counts, so a drag of a control that ends outside its box does not.
 */
export function backdropCloser(close: () => void): {
  press: (e: PointerEvent) => void;
  click: (e: MouseEvent) => void;
} {
  let pressed = false;
  return {
    press: (e) => {
      pressed = e.target === e.currentTarget;
    },
    click: (e) => {
      if (pressed && e.target === e.currentTarget) close();
      pressed = false;
    },
  };
}

export interface Point {
  x: number;
  y: number;
}

/** One pointer held on an element from its press to its release, moving a pan along. */
export class PointerDrag {
  private drag: { id: number; x: number; y: number; from: Point; moved: boolean } | null = null;

  /** `slack`: how far in pixels the pointer may wander before the drag counts as moved. */
  constructor(private readonly slack = 0) {}

  /** Captures the pointer; the pan starts at `from`. */
  press(e: PointerEvent, from: Point): void {
    e.preventDefault();
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
    this.drag = { id: e.pointerId, x: e.clientX, y: e.clientY, from: { x: from.x, y: from.y }, moved: false };
  }

  /** The pan for the pointer's place; null for another pointer or when none is held. */
  move(e: PointerEvent): Point | null {
    const d = this.drag;
    if (!d || e.pointerId !== d.id) return null;
    const dx = e.clientX - d.x;
    const dy = e.clientY - d.y;
    if (Math.abs(dx) + Math.abs(dy) > this.slack) d.moved = true;
    return { x: d.from.x + dx, y: d.from.y + dy };
  }

  /** Releases the pointer: whether the drag moved, or null when it was not this drag. */
  end(e: PointerEvent): boolean | null {
    const d = this.drag;
    if (!d || e.pointerId !== d.id) return null;
    const el = e.currentTarget as HTMLElement;
    if (el.hasPointerCapture?.(e.pointerId)) el.releasePointerCapture(e.pointerId);
    this.drag = null;
    return d.moved;
  }
}
