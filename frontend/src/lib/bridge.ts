/**
 * The page's one link to the native back end. Nothing else in the page knows how calls,
 * channel messages, file drops or scheme addresses travel; this header is the contract the
 * desktop shell implements on its side.
 *
 * Calls
 *   page -> shell   window.webkit.messageHandlers.ipc.postMessage(text)
 *                   text: the JSON text of {"cmd": cmd, "args": args} (the shell takes the
 *                   object itself as well, but WebKit copies a large object into the shell
 *                   value by value, which takes seconds where one text takes milliseconds)
 *                   cmd: the command name ("scan_paths", "plugin:dialog|open", ...)
 *                   args: one plain JSON object; a channel in it appears as its reference text
 *   shell -> page   the reply is a JSON text, always one of
 *                     {"ok": <answer>}    the call resolves with <answer> (null for "nothing")
 *                     {"err": "<text>"}   the call rejects with the plain <text>
 *                   An error reply of WebKit itself (an Error object) rejects with its message,
 *                   never with "Error: ..." around it.
 *
 * Channels
 *   reference       "__CHANNEL__:<nonce>:<id>"
 *                   <nonce>: 16 lower-case hex digits, drawn once per page load
 *                   <id>: decimal, 1 for the first channel of the load, then counting up
 *   delivery        the shell evaluates  window.__lmv_deliver(<batch>)  where <batch> is a JSON
 *                   array of items  {"nonce": "<nonce>", "id": <id>, "message": <JSON value>}
 *                   (the message itself, such as {"type": "scanProgress", ...}, not a text of it)
 *                   Items are handed to their channels in array order, one at a time. An item
 *                   whose nonce is not this load's (a channel of an earlier page) or whose id
 *                   this load never created is dropped, as is an item of another shape.
 *
 * File drops (from outside the page only)
 *   the shell evaluates  window.__lmv_drag(<event>)  with one of
 *     {"type": "enter", "paths": ["/photos/a.cr2", ...], "position": {"x": 12, "y": 34}}
 *     {"type": "over",  "position": {"x": 12, "y": 34}}
 *     {"type": "drop",  "paths": [...], "position": {"x": 12, "y": 34}}
 *     {"type": "leave"}
 *   position: CSS pixels from the top-left corner of the view. Events of another shape are
 *   dropped.
 *
 * Both globals exist once this module has been evaluated, which is before the document's load
 * event; the shell holds back anything it would push earlier.
 *
 * Scheme addresses
 *   convertFileSrc(text, scheme) = "<scheme>://localhost/" + encodeURIComponent(text): the whole
 *   text is one path segment, so "/" and ":" inside a file path are encoded too.
 */

export type JsonObject = Record<string, unknown>;

/** How calls reach the back end: the WebKit handler in the window, a fake one in tests. */
export interface Transport {
  /** `argsJson` is the arguments' JSON text, channels written as their reference texts. */
  invoke(cmd: string, argsJson: string): Promise<unknown>;
}

interface IpcHandler {
  postMessage(message: string): Promise<unknown>;
}

export interface DragPosition {
  x: number;
  y: number;
}

export type FileDragEvent =
  | { type: "enter"; paths: string[]; position: DragPosition }
  | { type: "over"; position: DragPosition }
  | { type: "drop"; paths: string[]; position: DragPosition }
  | { type: "leave" };

export interface ChannelDelivery {
  nonce: string;
  id: number;
  message: unknown;
}

declare global {
  interface Window {
    webkit?: {
      messageHandlers?: { ipc?: IpcHandler; paint?: { postMessage(value: null): void } };
    };
    __lmv_deliver: (batch: unknown) => void;
    __lmv_drag: (event: unknown) => void;
  }
}

const CHANNEL_PREFIX = "__CHANNEL__";

function randomNonce(): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/** Fixed for this page load; a reload gets a new one, so late messages to old channels die. */
export const pageNonce = randomNonce();

let nextChannelId = 1;
const channels = new Map<number, Channel<never>>();

/**
 * A per-call message stream from the back end. Create one for each call that reports progress,
 * set its handler before the call, and pass it under `onEvent`.
 */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: ((message: T) => void) | null;

  constructor(onmessage?: (message: T) => void) {
    this.id = nextChannelId++;
    this.onmessage = onmessage ?? null;
    channels.set(this.id, this as Channel<never>);
  }

  get ref(): string {
    return `${CHANNEL_PREFIX}:${pageNonce}:${this.id}`;
  }

  /** The form a channel takes inside a call's arguments. */
  toJSON(): string {
    return this.ref;
  }
}

/** Splits a reference text; null when the text is not one. */
export function parseChannelRef(text: unknown): { nonce: string; id: number } | null {
  if (typeof text !== "string") return null;
  const m = /^__CHANNEL__:([0-9a-f]+):([1-9][0-9]*)$/.exec(text);
  if (!m) return null;
  return { nonce: m[1], id: Number(m[2]) };
}

// An exception in one handler must not keep the rest of a batch from its channels; it still
// surfaces as an uncaught error of the page.
function rethrowLater(err: unknown): void {
  setTimeout(() => {
    throw err;
  }, 0);
}

function deliver(batch: unknown): void {
  if (!Array.isArray(batch)) return;
  for (const item of batch as unknown[]) {
    if (typeof item !== "object" || item === null) continue;
    const { nonce, id, message } = item as Partial<ChannelDelivery>;
    if (nonce !== pageNonce || typeof id !== "number") continue;
    const channel = channels.get(id);
    if (!channel?.onmessage) continue;
    try {
      (channel.onmessage as (m: unknown) => void)(message);
    } catch (err) {
      rethrowLater(err);
    }
  }
}

function isPosition(v: unknown): v is DragPosition {
  if (typeof v !== "object" || v === null) return false;
  const { x, y } = v as DragPosition;
  return Number.isFinite(x) && Number.isFinite(y);
}

function isPathList(v: unknown): v is string[] {
  return Array.isArray(v) && v.every((p) => typeof p === "string");
}

function readDragEvent(raw: unknown): FileDragEvent | null {
  if (typeof raw !== "object" || raw === null) return null;
  const e = raw as { type?: unknown; paths?: unknown; position?: unknown };
  switch (e.type) {
    case "enter":
    case "drop":
      if (!isPathList(e.paths) || !isPosition(e.position)) return null;
      return { type: e.type, paths: [...e.paths], position: { x: e.position.x, y: e.position.y } };
    case "over":
      if (!isPosition(e.position)) return null;
      return { type: "over", position: { x: e.position.x, y: e.position.y } };
    case "leave":
      return { type: "leave" };
    default:
      return null;
  }
}

const dragHandlers = new Set<(event: FileDragEvent) => void>();

function dispatchDrag(raw: unknown): void {
  const event = readDragEvent(raw);
  if (!event) return;
  for (const handler of [...dragHandlers]) {
    try {
      handler(event);
    } catch (err) {
      rethrowLater(err);
    }
  }
}

/** Subscribes to file drags coming from outside the page; returns the unsubscribe. */
export function onFileDrag(handler: (event: FileDragEvent) => void): () => void {
  dragHandlers.add(handler);
  return () => {
    dragHandlers.delete(handler);
  };
}

window.__lmv_deliver = deliver;
window.__lmv_drag = dispatchDrag;

function rejectionText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/** Reads the shell's reply envelope. */
export function unwrapReply(cmd: string, reply: unknown): unknown {
  let envelope: unknown;
  try {
    envelope = typeof reply === "string" ? JSON.parse(reply) : undefined;
  } catch {
    envelope = undefined;
  }
  if (typeof envelope === "object" && envelope !== null && !Array.isArray(envelope)) {
    if ("err" in envelope) throw String((envelope as { err: unknown }).err);
    if ("ok" in envelope) return (envelope as { ok: unknown }).ok;
  }
  throw `invalid reply from the back end to ${cmd}`;
}

/** The adapter for the WebKit window. */
export function nativeTransport(ipc: IpcHandler): Transport {
  return {
    async invoke(cmd, argsJson) {
      let reply: unknown;
      try {
        reply = await ipc.postMessage(`{"cmd":${JSON.stringify(cmd)},"args":${argsJson}}`);
      } catch (err) {
        throw rejectionText(err);
      }
      return unwrapReply(cmd, reply);
    },
  };
}

// Outside the desktop window (a plain browser on the dev server) every call fails visibly.
const noBackEnd: Transport = {
  invoke: (cmd) => Promise.reject(`no back end to answer ${cmd}`),
};

let transport: Transport | null = null;

function currentTransport(): Transport {
  if (!transport) {
    const ipc = window.webkit?.messageHandlers?.ipc;
    transport = ipc ? nativeTransport(ipc) : noBackEnd;
  }
  return transport;
}

/**
 * Tells the shell that the page has drawn its first frame: a callback of the frame after the
 * first one runs only once that one was painted. Outside the desktop window it does nothing.
 */
export function reportFirstPaint(win: Window = window): void {
  win.requestAnimationFrame(() =>
    win.requestAnimationFrame(() => win.webkit?.messageHandlers?.paint?.postMessage(null)),
  );
}

/** Replaces the transport (tests use the fake one). */
export function useTransport(t: Transport): void {
  transport = t;
}

/**
 * Calls a command by name with one argument object. Resolves with the answer; rejects with one
 * text. Channels in `args`, at any depth, travel as their reference texts.
 */
export async function invoke(cmd: string, args: JsonObject = {}): Promise<unknown> {
  let wire: string;
  try {
    wire = JSON.stringify(args);
  } catch (err) {
    throw rejectionText(err);
  }
  return currentTransport().invoke(cmd, wire);
}

// ---- The shell's own facilities ----

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple: boolean;
  filters: DialogFilter[];
}

export interface SaveDialogOptions {
  defaultPath: string;
  filters: DialogFilter[];
}

/** Null when cancelled; else one path or, with `multiple`, a list of paths. */
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke("plugin:dialog|open", { options }) as Promise<string | string[] | null>;
}

/** Null when cancelled; else the chosen path. */
export function saveDialog(options: SaveDialogOptions): Promise<string | null> {
  return invoke("plugin:dialog|save", { options }) as Promise<string | null>;
}

export function appVersion(): Promise<string> {
  return invoke("plugin:app|version") as Promise<string>;
}

/** The address under which the back end's handler of `scheme` receives `text` intact. */
export function convertFileSrc(text: string, scheme: string): string {
  return `${scheme}://localhost/${encodeURIComponent(text)}`;
}

// ---- The fake adapter for tests ----

export type FakeHandler = (args: JsonObject) => unknown;

export interface FakeCall {
  cmd: string;
  args: JsonObject;
}

/**
 * Answers calls from a table of handlers and records them in their wire form. A handler's
 * value (or promise) is the answer; a thrown value or rejected promise is the rejection text.
 * A command without a handler is refused as the shell refuses an unknown one.
 */
export class FakeTransport implements Transport {
  readonly calls: FakeCall[] = [];
  private readonly handlers: Record<string, FakeHandler>;

  constructor(handlers: Record<string, FakeHandler> = {}) {
    this.handlers = { ...handlers };
  }

  on(cmd: string, handler: FakeHandler): this {
    this.handlers[cmd] = handler;
    return this;
  }

  invoke(cmd: string, argsJson: string): Promise<unknown> {
    const args = JSON.parse(argsJson) as JsonObject;
    this.calls.push({ cmd, args });
    const handler = this.handlers[cmd];
    if (!handler) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(handler(args));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  /** Sends messages to the channel named by `ref` as one batch, the way the shell does. */
  emit(ref: unknown, ...messages: unknown[]): void {
    const target = parseChannelRef(ref);
    if (!target) throw new Error(`not a channel reference: ${String(ref)}`);
    window.__lmv_deliver(messages.map((message) => ({ ...target, message })));
  }
}
