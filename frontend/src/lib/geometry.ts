// Sizes and rectangles in layout pixels, and how a picture is fitted into a box.

export interface Size {
  w: number;
  h: number;
}

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** The picture's size fitted into the box, enlarged too when it is smaller. */
export function fitted(boxW: number, boxH: number, w: number, h: number): Size {
  if (boxW <= 0 || boxH <= 0 || w <= 0 || h <= 0) return { w: 0, h: 0 };
  const f = Math.min(boxW / w, boxH / h);
  return { w: w * f, h: h * f };
}

/** Where a picture of w × h lies when fitted into the box: centred, all zero when either is empty. */
export function fittedRect(box: Size, w: number, h: number): Rect {
  const f = fitted(box.w, box.h, w, h);
  if (f.w <= 0) return { left: 0, top: 0, width: 0, height: 0 };
  return { left: (box.w - f.w) / 2, top: (box.h - f.h) / 2, width: f.w, height: f.h };
}
