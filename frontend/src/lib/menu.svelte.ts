// The page's one small context menu, shared by the grid's cells and the preview.

export interface MenuItem {
  label: string;
  action: () => void;
}

export interface OpenMenu {
  x: number;
  y: number;
  items: readonly MenuItem[];
}

export const MENU_WIDTH = 240;
const MENU_MARGIN = 8;
const ITEM_HEIGHT = 30;
const ITEM_GAP = 2;
const MENU_PADDING = 4;

/** Where a menu of `count` items opens for a pointer at (px, py): inside the window by 8 px. */
export function menuPlace(px: number, py: number, count: number, winW: number, winH: number): { x: number; y: number } {
  const h = 2 * MENU_PADDING + ITEM_HEIGHT * count + ITEM_GAP * (count - 1);
  return { x: Math.min(px, winW - MENU_WIDTH - MENU_MARGIN), y: Math.min(py, winH - h - MENU_MARGIN) };
}

class ContextMenu {
  current = $state.raw<OpenMenu | null>(null);

  close(): void {
    this.current = null;
  }

  /** Closes the menu first, so the action may open another. */
  choose(item: MenuItem): void {
    this.close();
    item.action();
  }
}

export const menu = new ContextMenu();

export function openContextMenu(e: MouseEvent, items: readonly MenuItem[]): void {
  e.preventDefault();
  if (items.length === 0) return;
  const place = menuPlace(e.clientX, e.clientY, items.length, window.innerWidth, window.innerHeight);
  menu.current = { ...place, items };
}
