// The keys of the Frames step's grid and, while it is open, of the loupe. One window listener
// takes both, so a key that closes the loupe never reaches the grid as well.

import { grid } from "./grid.svelte";
import { loupe } from "./loupe.svelte";
import { menu } from "./menu.svelte";
import { page } from "./page.svelte";
import { moveFocus, selectAll, toggleTargetsIncluded, viewList, type KeyMode } from "./view-list.svelte";

const CONTROLS = new Set(["INPUT", "SELECT", "BUTTON", "TEXTAREA"]);

function fromControl(e: KeyboardEvent): boolean {
  return e.target instanceof Element && CONTROLS.has(e.target.tagName);
}

function loupeKey(e: KeyboardEvent): boolean {
  if (e.key === "Escape") loupe.close();
  else if (e.key === "ArrowRight") loupe.page(1);
  else if (e.key === "ArrowLeft") loupe.page(-1);
  else return false;
  e.preventDefault();
  return true;
}

/** Arrow keys as steps through the view list. */
function arrowStep(key: string, columns: number): number | null {
  switch (key) {
    case "ArrowLeft":
      return -1;
    case "ArrowRight":
      return 1;
    case "ArrowUp":
      return -columns;
    case "ArrowDown":
      return columns;
    default:
      return null;
  }
}

function gridKey(e: KeyboardEvent): boolean {
  if (fromControl(e) || viewList.rows.length === 0) return false;
  const command = e.ctrlKey || e.metaKey;
  const mode: KeyMode = e.shiftKey ? "extend" : command ? "keep" : "select";
  const step = arrowStep(e.key, grid.geometry.columns);
  if (step !== null) {
    moveFocus(step, mode);
  } else if (command && e.code === "KeyA") {
    selectAll();
  } else if (e.key === "Escape") {
    // With nothing selected the key is left to others.
    if (grid.selection.size === 0) return false;
    grid.clearSelection();
  } else if (e.key === " ") {
    if (command) {
      if (grid.focusPath !== null) grid.toggleSelected(grid.focusPath);
    } else if (page.bucket === "lights") {
      toggleTargetsIncluded();
    }
  } else if (e.key === "Enter") {
    // The loupe opens only on a good frame of the view list.
    if (grid.focusPath !== null) loupe.open(grid.focusPath);
  } else {
    return false;
  }
  e.preventDefault();
  return true;
}

/** True when the key was used (its default is cancelled then). */
export function frameKeys(e: KeyboardEvent): boolean {
  if (loupe.path !== null) return loupeKey(e);
  if (page.step !== "frames" || menu.current !== null) return false;
  return gridKey(e);
}
