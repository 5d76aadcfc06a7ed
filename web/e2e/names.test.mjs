// Names from outside in the real front end, in Chromium against korvane-harness:
// a file and a folder whose names hold a right-to-left override or a
// zero-width space, and the names a tag may not have.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHarness } from './harness.mjs';
import { launchBrowser, openPage as openTab, addFirstRoot } from './page.mjs';

const binary = process.env.KORVANE_HARNESS;
if (!binary) throw new Error('KORVANE_HARNESS must name the korvane-harness binary');

const RLO = '\u202E';
const ZWSP = '\u200B';
// Characters that draw nothing or reorder what follows.
const HIDDEN = /[\u061C\u200B-\u200F\u202A-\u202E\u2060-\u2069\uFEFF]/u;

let harness;
let browser;
let scratch;
before(async () => {
  harness = await startHarness(binary);
  browser = await launchBrowser();
  scratch = mkdtempSync(join(tmpdir(), 'korvane-e2e-names-'));
  const root = join(scratch, 'Reçus');
  mkdirSync(join(root, `${RLO}sreiD`), { recursive: true });
  writeFileSync(join(root, `facture${RLO}fdp.exe`), 'MZ\n');
  writeFileSync(join(root, `${RLO}sreiD`, 'note.txt'), 'une note assez longue pour avoir une taille\n');
  writeFileSync(join(root, `urg${ZWSP}ent.txt`), 'x\n');

  const { page, clean } = await openTab(browser, harness);
  await addFirstRoot(page, harness, root);
  await clean();
});
after(async () => {
  await browser?.close();
  rmSync(scratch, { recursive: true, force: true });
  const { code } = await harness.stop();
  assert.equal(code, 0);
});

async function openLibrary() {
  const opened = await openTab(browser, harness);
  await opened.page.locator('[data-screen="library"]').waitFor();
  await opened.page.locator('[data-item-id]').first().waitFor();
  return opened;
}

// What the user reads of an element: its text, with no character left that
// would reorder or hide, and the isolation of every name inside it.
async function shown(locator) {
  return locator.evaluate((element) => ({
    text: element.textContent,
    isolated: [...element.querySelectorAll('.isolated-name')].every(
      (name) => getComputedStyle(name).unicodeBidi === 'isolate'),
    names: element.querySelectorAll('.isolated-name').length,
    marks: [...element.querySelectorAll('.hidden-character')].map((mark) => ({
      text: mark.textContent,
      width: mark.getBoundingClientRect().width,
    })),
  }));
}

test('a row shows the override and the zero-width space of a name and keeps its size in place', async () => {
  const { page, clean } = await openLibrary();
  await page.locator('[data-item-id]', { hasText: 'Reçus' }).first().dblclick();
  await page.locator('.library-header h1', { hasText: 'Reçus' }).waitFor();
  const cases = [
    { row: 'facture', part: '.item-row-name', marks: ['U+202E'], reads: /^facture.*U\+202E.*fdp\.exe$/u },
    { row: 'urg', part: '.item-row-name', marks: ['U+200B'], reads: /^urg.*U\+200B.*ent\.txt$/u },
    { row: 'sreiD', part: '.item-row-name', marks: ['U+202E'], reads: /^U\+202EsreiD$/u },
    { enter: 'sreiD', row: 'note.txt', part: '.item-row-path-line', marks: ['U+202E'], reads: /sreiD\s*· \d+ o$/u },
    { row: 'note.txt', part: '.library-header h1', marks: ['U+202E'], reads: /sreiD$/u, whole: true },
  ];
  for (const c of cases) {
    if (c.enter) {
      await page.locator('[data-item-id]', { hasText: c.enter }).first().dblclick();
      await page.locator('[data-item-id]', { hasText: c.row }).first().waitFor();
    }
    const row = c.whole ? page : page.locator('[data-item-id]', { hasText: c.row }).first();
    const seen = await shown(row.locator(c.part));
    assert.ok(!HIDDEN.test(seen.text), `${c.row}: no hidden character is left in ${JSON.stringify(seen.text)}`);
    assert.ok(seen.names >= 1 && seen.isolated, `${c.row}: the name is isolated`);
    assert.deepEqual(seen.marks.map((mark) => mark.text), c.marks, c.row);
    assert.ok(seen.marks.every((mark) => mark.width > 4), `${c.row}: each mark takes room`);
    assert.match(seen.text, c.reads, c.row);
  }
  await clean();
});

test('a tag that reads as another is refused, and deleting a tag names it', async () => {
  const { page, clean } = await openLibrary();
  const refused = await page.evaluate(async (names) => {
    const out = [];
    for (const name of names) {
      try {
        await window.__KORVANE__.invoke('create_tag', { input: { name, color: '#6b7280', icon: 'tag' } });
        out.push(null);
      } catch (error) {
        out.push(error.code);
      }
    }
    return out;
  }, ['\u202Etnegru', 'urg\u200Bent', '\u200D\u2060', 'urgent']);
  assert.deepEqual(refused, ['validationFailed', 'validationFailed', 'validationFailed', null]);

  await page.reload();
  await page.locator('.sidebar-tag-row', { hasText: 'urgent' }).getByText('urgent').click();
  await page.locator('.library-header h1', { hasText: 'urgent' }).waitFor();
  await page.getByRole('button', { name: 'Modifier urgent', exact: true }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Supprimer le tag' }).click();
  const confirmation = page.getByRole('dialog');
  await confirmation.getByText('Supprimer le tag').first().waitFor();
  const seen = await shown(confirmation.locator('.confirm-dialog-subject'));
  assert.equal(seen.text, 'urgent');
  assert.ok(seen.isolated && seen.names === 1);
  await confirmation.getByRole('button', { name: 'Annuler' }).click();
  await clean();
});
