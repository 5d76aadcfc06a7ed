#!/usr/bin/env node
// Checks the back end's layering: each folder of src/ includes only itself and
// the folders after it in `order` (src/main.cpp stands above them all), and
// only src/db/ speaks SQL or holds a library connection. Prints every breach
// and exits 1 when there is one.
//
// usage: check_layers.mjs [SRC_DIR]   (default: the src/ beside tools/)

import { readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

export const order = [
  'harness', 'shell', 'ipc', 'commands', 'files', 'backup', 'watcher', 'auth', 'app', 'db', 'records',
  'platform', 'core',
];
const topFiles = ['main.cpp'];
const sourceFile = /\.(c|cc|cpp|h|hpp)$/;

// Code (comments and literals left out) that reaches SQLite or a library
// connection. A member named `connection` is only a library's where db/ can
// be reached: below db/ it is a socket's or a bus's.
const codeSigns = [
  { pattern: /\bsqlite3\w*|\bSQLITE_\w+/, what: 'SQLite itself' },
  { pattern: /\bdb::(Connection|Statement)\b|\bConnection\s*[&*]/, what: 'a library connection' },
  { pattern: /\b(Statement|Transaction|ReadTransaction)\b/, what: 'a statement or transaction' },
  { pattern: /(\.|->)\s*(exec|prepare|query_one\w*)\s*\(/, what: 'a statement run' },
  { pattern: /(\.|->)\s*connection\b/, what: 'a library connection', aboveDbOnly: true },
];
// A string literal that reads as SQL: a statement's opening words, or the
// whole of a transaction's statement.
const sqlTexts = [
  /\b(SELECT\s|INSERT\s+(OR\s+\w+\s+)?INTO\b|UPDATE\s+\w+\s+SET\b|(DELETE|REPLACE)\s+(FROM|INTO)\b)/,
  /\b(PRAGMA\s+\w|SAVEPOINT\s+\w|(ATTACH|DETACH)\s+DATABASE\b|REINDEX\b|ANALYZE\b|VACUUM\b)/,
  /\b(CREATE|DROP|ALTER)\s+(TEMP\s+|UNIQUE\s+|VIRTUAL\s+)?(TABLE|INDEX|VIEW|TRIGGER)\b/,
  /^\s*(BEGIN(\s+(IMMEDIATE|DEFERRED|EXCLUSIVE))?(\s+TRANSACTION)?|(COMMIT|ROLLBACK)(\s+TRANSACTION)?)\s*;?\s*$/,
  /^\s*(END\s+TRANSACTION|ROLLBACK\s+TO\s+\w+|RELEASE\s+SAVEPOINT\s+\w+)\s*;?\s*$/,
];

/** Splits a C or C++ source into its code (comments dropped, literals emptied) and its string literals. */
export function lex(text) {
  let code = '';
  const strings = [];
  let line = 1;
  let i = 0;
  const n = text.length;
  while (i < n) {
    const c = text[i];
    const next = text[i + 1];
    if (c === '/' && next === '/') {
      while (i < n && text[i] !== '\n') i += 1;
    } else if (c === '/' && next === '*') {
      const end = text.indexOf('*/', i + 2);
      const stop = end < 0 ? n : end + 2;
      for (const ch of text.slice(i, stop)) if (ch === '\n') { code += '\n'; line += 1; }
      i = stop;
      code += ' ';
    } else if ((c === '"' || c === "'") && !(c === "'" && /(^|[^\w.])\.?\d[\w.']*$/.test(code))) {
      // (A quote inside a number is a digit separator.)
      const raw = c === '"' && /(^|[^\w])(u8|u|U|L)?R$/.test(code);
      let body = '';
      const at = line;
      if (raw) {
        const open = text.indexOf('(', i);
        const delimiter = text.slice(i + 1, open);
        const close = text.indexOf(`)${delimiter}"`, open);
        const stop = close < 0 ? n : close;
        body = text.slice(open + 1, stop);
        i = close < 0 ? n : close + delimiter.length + 2;
      } else {
        i += 1;
        while (i < n && text[i] !== c && text[i] !== '\n') {
          if (text[i] === '\\') { body += text[i]; i += 1; }
          body += text[i] ?? '';
          i += 1;
        }
        i += 1;
      }
      if (c === '"') strings.push({ line: at, body });
      for (const ch of body) if (ch === '\n') { code += '\n'; line += 1; }
      code += c + c;
    } else {
      if (c === '\n') line += 1;
      code += c;
      i += 1;
    }
  }
  return { code, strings };
}

function sourcesUnder(dir) {
  const found = [];
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) found.push(...sourcesUnder(path));
    else if (sourceFile.test(name)) found.push(path);
  }
  return found;
}

/** Every breach of the layering in the tree at srcDir, as "path:line: what". */
export function breaches(srcDir) {
  const found = [];
  const rank = (folder) => (folder === null ? -1 : order.indexOf(folder));
  const dbRank = order.indexOf('db');
  for (const path of sourcesUnder(srcDir)) {
    const name = relative(srcDir, path).split(sep).join('/');
    const folder = name.includes('/') ? name.split('/')[0] : null;
    if (folder === null ? !topFiles.includes(name) : rank(folder) < 0) {
      found.push(`src/${name}: ${folder === null ? 'a top file' : `src/${folder}/`} not in the layer order`);
      continue;
    }
    const text = readFileSync(path, 'utf8');
    const lines = text.split('\n');
    lines.forEach((content, index) => {
      const include = /^\s*#\s*include\s*"([^"]+)"/.exec(content);
      if (include === null) return;
      const target = include[1];
      const to = target.includes('/') ? target.split('/')[0] : null;
      const where = `src/${name}:${index + 1}`;
      if (to === null || rank(to) < 0) {
        found.push(`${where}: includes "${target}", which is in no folder of src/`);
      } else if (to !== folder && rank(to) <= rank(folder)) {
        found.push(`${where}: ${folder}/ includes ${target}, a folder above it`);
      }
    });
    if (folder === 'db') continue;
    const { code, strings } = lex(text);
    code.split('\n').forEach((content, index) => {
      for (const sign of codeSigns) {
        if (sign.aboveDbOnly && folder !== null && rank(folder) > dbRank) continue;
        const match = sign.pattern.exec(content);
        if (match !== null) found.push(`src/${name}:${index + 1}: ${sign.what} outside db/: ${match[0].trim()}`);
      }
    });
    for (const { line, body } of strings) {
      const match = sqlTexts.map((pattern) => pattern.exec(body)).find((m) => m !== null);
      if (match !== undefined) found.push(`src/${name}:${line}: SQL outside db/: "${match[0].trim()}"`);
    }
  }
  return found;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const srcDir = process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), '..', 'src');
  const found = breaches(srcDir);
  for (const line of found) console.error(line);
  if (found.length > 0) {
    console.error(`check_layers: ${found.length} breach(es) of the layer order or of db/'s hold on SQL`);
    process.exit(1);
  }
}
