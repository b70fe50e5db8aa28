// @vitest-environment node
// How the page's modules hang together, read from the sources: the imports form no circle, and
// no module of lib/ assigns the fields of a store it imports (each store changes its own state;
// the others call its operations).
import { describe, expect, it } from "vitest";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";

const src = resolve(import.meta.dirname, "..");

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.(ts|svelte)$/.test(name) && !name.includes(".test.") ? [path] : [];
  });
}

// Static imports and re-exports (type-only ones too: a circle of types is a circle all the
// same), side-effect imports and dynamic ones.
const IMPORT = /\b(?:import|export)\s+(?:type\s+)?(?:[^;'"]*?\bfrom\s+)?["']([^"']+)["']|\bimport\(\s*["']([^"']+)["']\s*\)/g;

function resolveImport(from: string, specifier: string): string {
  const base = resolve(dirname(from), specifier);
  for (const path of [base, `${base}.ts`, join(base, "index.ts")]) {
    if (existsSync(path) && statSync(path).isFile()) return path;
  }
  throw new Error(`${relative(src, from)}: cannot resolve "${specifier}"`);
}

/** Each source file (relative to src/) with the files it imports. */
function importGraph(files: readonly string[]): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const file of files) {
    const targets = new Set<string>();
    for (const m of readFileSync(file, "utf8").matchAll(IMPORT)) {
      const specifier = m[1] ?? m[2];
      if (specifier.startsWith(".")) targets.add(relative(src, resolveImport(file, specifier)));
    }
    graph.set(relative(src, file), [...targets].sort());
  }
  return graph;
}

/** One circle of the graph as the path that closes it, or null when it has none. */
function findCycle(graph: ReadonlyMap<string, readonly string[]>): string[] | null {
  const done = new Set<string>();
  const path: string[] = [];
  const onPath = new Set<string>();
  const visit = (node: string): string[] | null => {
    if (onPath.has(node)) return [...path.slice(path.indexOf(node)), node];
    if (done.has(node)) return null;
    path.push(node);
    onPath.add(node);
    for (const next of graph.get(node) ?? []) {
      const cycle = visit(next);
      if (cycle) return cycle;
    }
    path.pop();
    onPath.delete(node);
    done.add(node);
    return null;
  };
  for (const node of [...graph.keys()].sort()) {
    const cycle = visit(node);
    if (cycle) return cycle;
  }
  return null;
}

describe("import graph", () => {
  it.each<[string, Record<string, string[]>, string[] | null]>([
    ["a chain", { a: ["b"], b: ["c"], c: [] }, null],
    ["a diamond", { a: ["b", "c"], b: ["d"], c: ["d"], d: [] }, null],
    ["a module importing itself", { a: ["a"] }, ["a", "a"]],
    ["three in a circle below a root", { r: ["a"], a: ["b"], b: ["c"], c: ["a"] }, ["a", "b", "c", "a"]],
  ])("the circle finder on %s", (_name, graph, cycle) => {
    expect(findCycle(new Map(Object.entries(graph)))).toEqual(cycle);
  });

  it("of the page's sources has no circle", () => {
    const graph = importGraph(sourceFiles(src));
    // The reader must see the imports at all: a few edges that are known to exist.
    expect(graph.get("App.svelte")).toContain("lib/page.svelte.ts");
    expect(graph.get("lib/look.svelte.ts")).toEqual(expect.arrayContaining(["lib/preview.svelte.ts", "lib/result.svelte.ts"]));
    expect(graph.get("lib/i18n.ts")).toContain("lib/texts/index.ts");
    expect(findCycle(graph)).toBeNull();
  });
});

/** The names a module imports as values from the page's own modules. */
function importedValues(text: string): string[] {
  const names: string[] = [];
  for (const m of text.matchAll(/\bimport\s+(?!type\b)\{([^}]*)\}\s*from\s+["']\.[^"']*["']/g)) {
    for (const part of m[1].split(",")) {
      const specifier = part.trim();
      if (specifier !== "" && !specifier.startsWith("type ")) names.push(specifier.split(/\s+as\s+/).at(-1)!);
    }
  }
  return names;
}

/** Assignments in a module's text to fields of what it imports from the page's modules. */
function foreignWrites(text: string): string[] {
  const writes: string[] = [];
  for (const name of importedValues(text)) {
    const assignment = new RegExp(`\\b${name}\\.[\\w$]+(?:\\.[\\w$]+)*\\s*(?:[-+*/%]?=(?!=)|\\+\\+|--)`, "g");
    for (const m of text.matchAll(assignment)) writes.push(m[0]);
  }
  return writes;
}

describe("store state", () => {
  const head = 'import { page as shell, showInfo } from "./page.svelte";\nimport type { Step } from "./page.svelte";\n';
  it.each([
    ["shell.step = next;", ["shell.step ="]],
    ["shell.box.w += 2; shell.count++;", ["shell.box.w +=", "shell.count++"]],
    ["if (shell.step === next || shell.step !== x) showInfo(shell.step);", []],
    ["const step = shell.step; showInfo.length <= 1;", []],
  ])("the check reads %j as %j", (body, writes) => {
    expect(foreignWrites(head + body)).toEqual(writes);
  });

  it("is assigned only by the module that holds it", () => {
    const writes = sourceFiles(join(src, "lib"))
      .filter((f) => f.endsWith(".ts"))
      .flatMap((f) => foreignWrites(readFileSync(f, "utf8")).map((w) => `${relative(src, f)}: ${w}`));
    expect(writes).toEqual([]);
  });
});
