// The page's folders import one another in one direction: no folder reaches,
// directly or through others, a folder that imports it.
import { describe, expect, it } from 'vitest';

// The specifier is computed because the project carries no Node typings.
const fsModule = 'node:fs';
const { readdirSync, readFileSync } = (await import(/* @vite-ignore */ fsModule)) as {
  readdirSync(path: URL, options: { recursive: true }): string[];
  readFileSync(path: URL, encoding: 'utf8'): string;
};

const root = new URL('./', import.meta.url);
const sources = readdirSync(root, { recursive: true }).filter((path) => /\.tsx?$/.test(path));
const folders = new Set(sources.filter((path) => path.includes('/')).map((path) => path.split('/')[0] ?? ''));

/** The folder under src/ that a path inside it belongs to; null for the top files and outside src/. */
function folderOf(path: string): string | null {
  if (path.startsWith('../')) return null;
  const first = path.split('/')[0] ?? '';
  return path.includes('/') || folders.has(first) ? first : null;
}

function folderImports(): Map<string, Set<string>> {
  const edges = new Map<string, Set<string>>();
  const specifier = /(?:from|import)\s*\(?\s*['"](\.{1,2}\/[^'"]*|\.{1,2})['"]/g;
  for (const path of sources) {
    const from = folderOf(path);
    if (from === null) continue;
    const file = new URL(path, root);
    for (const match of readFileSync(file, 'utf8').matchAll(specifier)) {
      const target = new URL(match[1] ?? '', file).href;
      if (!target.startsWith(root.href)) continue;
      const to = folderOf(target.slice(root.href.length));
      if (to === null || to === from) continue;
      if (!edges.has(from)) edges.set(from, new Set());
      edges.get(from)?.add(to);
    }
  }
  return edges;
}

/** Every folder path that leads back to where it started, as "a -> b -> a". */
function cycles(edges: Map<string, Set<string>>): string[] {
  const found: string[] = [];
  const walk = (start: string, at: string, trail: string[]) => {
    for (const next of edges.get(at) ?? []) {
      if (next === start) found.push([...trail, next].join(' -> '));
      else if (!trail.includes(next) && next > start) walk(start, next, [...trail, next]);
    }
  };
  for (const start of [...edges.keys()].sort()) walk(start, start, [start]);
  return found;
}

describe('the folders of the page', () => {
  const edges = folderImports();

  it('are read with their imports', () => {
    // A scan that found nothing would pass the next test for nothing.
    expect([...(edges.get('app') ?? [])]).toContain('root');
    expect([...(edges.get('library') ?? [])]).toEqual(expect.arrayContaining(['items', 'sidebar']));
  });

  it('import one another in one direction', () => {
    expect(cycles(edges)).toEqual([]);
  });
});
