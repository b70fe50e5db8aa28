// Addresses of the back end's two image schemes.

import { convertFileSrc } from "./bridge";

/** A frame's thumbnail; `mtime` (as the scan answered it) only breaks the cache. */
export function thumbUrl(path: string, mtime: number, edge = 320): string {
  return `${convertFileSrc(path, "thumb")}?edge=${edge}&m=${mtime}`;
}

/** A job's preview; `full` asks for the full-size one. `version` breaks the cache. */
export function previewUrl(job: number, version: number | string, full = false): string {
  const base = convertFileSrc(String(job), "preview");
  return full ? `${base}?full=1&v=${version}` : `${base}?v=${version}`;
}
