// Draws the application icon (public/app-icon.png): star arcs around the celestial pole
// in white, pale blue and amber on a dark navy ground. A plain 1024 x 1024 RGB PNG with
// exactly the IHDR, one IDAT and IEND chunks, so the shell can embed it as it is.
// Run with `node scripts/make-icon.mjs`; the output is deterministic.
import { deflateSync } from "node:zlib";
import { writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const N = 1024;
const img = new Float32Array(N * N * 3);

// Navy ground, slightly lighter towards the bottom; the top-left pixel is (16, 22, 46).
for (let y = 0; y < N; y++) {
  const t = y / (N - 1);
  for (let x = 0; x < N; x++) {
    const i = (y * N + x) * 3;
    img[i] = 16 + 6 * t;
    img[i + 1] = 22 + 10 * t;
    img[i + 2] = 46 + 18 * t;
  }
}

// Small deterministic generator so every run draws the same sky.
let seed = 0x1badf00d;
function rand() {
  seed ^= seed << 13;
  seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  seed >>>= 0;
  return seed / 4294967296;
}

const white = [245, 247, 255];
const blue = [168, 205, 255];
const amber = [255, 190, 92];

// Additive, anti-aliased arc: a ring of radius r and half-width w between two angles.
function arc(cx, cy, r, w, a0, a1, colour, strength) {
  const pad = Math.ceil(w + 2);
  const x0 = Math.max(0, Math.floor(cx - r - pad));
  const x1 = Math.min(N - 1, Math.ceil(cx + r + pad));
  const y0 = Math.max(0, Math.floor(cy - r - pad));
  const y1 = Math.min(N - 1, Math.ceil(cy + r + pad));
  for (let y = y0; y <= y1; y++) {
    for (let x = x0; x <= x1; x++) {
      const dx = x + 0.5 - cx;
      const dy = y + 0.5 - cy;
      const d = Math.abs(Math.hypot(dx, dy) - r);
      if (d > w + 1) continue;
      let a = Math.atan2(dy, dx);
      while (a < a0) a += 2 * Math.PI;
      if (a > a1) continue;
      // Fade in along the arc like a star that brightens as the night goes on.
      const along = (a - a0) / (a1 - a0);
      const cover = Math.min(1, Math.max(0, w + 0.5 - d));
      const k = cover * strength * (0.35 + 0.65 * along);
      const i = (y * N + x) * 3;
      img[i] += colour[0] * k;
      img[i + 1] += colour[1] * k;
      img[i + 2] += colour[2] * k;
    }
  }
}

const cx = 660;
const cy = 360;
for (let n = 0; n < 150; n++) {
  const r = 14 + Math.pow(rand(), 0.8) * 900;
  const start = rand() * 2 * Math.PI;
  const span = 0.5 + rand() * 0.9;
  const pick = rand();
  const colour = pick < 0.55 ? white : pick < 0.85 ? blue : amber;
  const w = 1.2 + rand() * 2.6;
  arc(cx, cy, r, w, start, start + span, colour, 0.35 + rand() * 0.55);
}
// The pole star itself.
arc(cx, cy, 0.1, 6, -Math.PI, Math.PI, white, 1);

const raw = Buffer.alloc(N * (N * 3 + 1));
for (let y = 0; y < N; y++) {
  const row = y * (N * 3 + 1);
  raw[row] = 0; // filter: none
  for (let x = 0; x < N * 3; x++) {
    raw[row + 1 + x] = Math.max(0, Math.min(255, Math.round(img[y * N * 3 + x])));
  }
}
// Keep the exact ground colour in the top-left corner whatever an arc did there.
raw[1] = 16;
raw[2] = 22;
raw[3] = 46;

const crcTable = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(N, 0);
ihdr.writeUInt32BE(N, 4);
ihdr[8] = 8; // bit depth
ihdr[9] = 2; // colour type: RGB
ihdr[10] = 0; // compression
ihdr[11] = 0; // filter method
ihdr[12] = 0; // not interlaced

const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk("IHDR", ihdr),
  chunk("IDAT", deflateSync(raw, { level: 9 })),
  chunk("IEND", Buffer.alloc(0)),
]);
const out = fileURLToPath(new URL("../public/app-icon.png", import.meta.url));
writeFileSync(out, png);
console.log(`${out}: ${png.length} bytes`);
