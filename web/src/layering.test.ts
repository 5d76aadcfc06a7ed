// The page's folders stand in one order: each imports only itself and the
// folders after it, and the files at the top of src/ stand above them all.
import { describe, expect, it } from 'vitest';

// The specifier is computed because the project carries no Node typings.
const fsModule = 'node:fs';
const { readdirSync, readFileSync } = (await import(/* @vite-ignore */ fsModule)) as {
  readdirSync(path: URL, options: { recursive: true }): string[];
  readFileSync(path: URL, encoding: 'utf8'): string;
};

const order = [
  'app',
  'dialogs',
  'library',
  'sidebar',
  'screens',
  'items',
  'search',
  'components',
  'root',
  'stores',
  'theme',
  'i18n',
  'bridge',
];

const root = new URL('./', import.meta.url);
const sources = readdirSync(root, { recursive: true }).filter((path) => /\.tsx?$/.test(path));
const folders = new Set(sources.filter((path) => path.includes('/')).map((path) => path.split('/')[0] ?? ''));

/** The folder of a path under src/ (a folder itself, as an import names its index); null for the files at its top. */
function folderOf(path: string): string | null {
  const first = path.split('/')[0] ?? '';
  return path.includes('/') || folders.has(first) ? first : null;
}

/** Why an import from one path under src/ to another breaks the order; null when it keeps it. */
function breach(from: string, to: string): string | null {
  const source = folderOf(from);
  const target = folderOf(to);
  if (source === null || source === target) return null;
  if (!order.includes(source)) return `${source}/ is not in the order`;
  if (target === null) return `${source}/ imports ${to}, a file at the top`;
  if (!order.includes(target)) return `${target}/ is not in the order`;
  return order.indexOf(target) < order.indexOf(source) ? `${source}/ imports ${target}/, which stands above it` : null;
}

/** Every import, re-export, dynamic import and module mock between two paths under src/. */
function imports(): { from: string; to: string }[] {
  const found: { from: string; to: string }[] = [];
  const specifier = /(?:\bfrom|\bimport|\bvi\.mock)\s*\(?\s*['"](\.{1,2}(?:\/[^'"]*)?)['"]/g;
  for (const path of sources) {
    const file = new URL(path, root);
    for (const match of readFileSync(file, 'utf8').matchAll(specifier)) {
      const target = new URL(match[1] ?? '', file).href;
      // Outside src/ (the search cases shared with the back end) is no folder of the page.
      if (!target.startsWith(root.href)) continue;
      found.push({ from: path, to: target.slice(root.href.length) });
    }
  }
  return found;
}

describe('the folders of the page', () => {
  const edges = imports();

  it('are read with their imports', () => {
    // A scan that found nothing would pass the next test for nothing.
    const reached = (folder: string) =>
      new Set(edges.filter((edge) => folderOf(edge.from) === folder).map((edge) => folderOf(edge.to)));
    expect([...reached('app')]).toContain('root');
    expect([...reached('library')]).toEqual(expect.arrayContaining(['items', 'sidebar']));
    expect(new Set(sources.map(folderOf))).toEqual(new Set([null, ...order]));
  });

  it('are told apart by the order', () => {
    const cases: [from: string, to: string, breaks: boolean][] = [
      ['library/LibraryView.tsx', 'items/index.ts', false],
      ['library/LibraryView.tsx', 'library/LibraryHeader', false],
      ['AppRoot.tsx', 'app/index.ts', false],
      ['AppRoot.tsx', 'rootController', false],
      ['items/ItemRow.tsx', 'library', true],
      ['bridge/ipcClient.ts', 'i18n/index.ts', true],
      ['dialogs/tags/TagDialog.tsx', 'DialogHost', true],
      ['widgets/Button.tsx', 'bridge/index.ts', true],
    ];
    expect(cases.map(([from, to]) => breach(from, to) !== null)).toEqual(cases.map(([, , breaks]) => breaks));
  });

  it('import only the folders after them', () => {
    const breaches = edges.flatMap(({ from, to }) => {
      const why = breach(from, to);
      return why === null ? [] : [`${from}: ${why}`];
    });
    expect(breaches).toEqual([]);
  });
});
