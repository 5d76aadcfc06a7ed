// A library whose rows are damaged, in Chromium against the real back end:
// the error screen offers the recovery, reports what came back with the
// keyboard on its way out, and the recovered library opens.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, openSync, readdirSync, rmSync, writeFileSync, writeSync, closeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHarness, request, authorised } from './harness.mjs';
import { launchBrowser, openPage, until } from './page.mjs';

const binary = process.env.KORVANE_HARNESS;
if (!binary) throw new Error('KORVANE_HARNESS must name the korvane-harness binary');

const FILES = 600;

let dataHome;
let folder;
let browser;
before(async () => {
  dataHome = mkdtempSync(join(tmpdir(), 'korvane-e2e-recovery-'));
  folder = mkdtempSync(join(tmpdir(), 'korvane-e2e-recovery-files-'));
  const paths = [];
  for (let i = 0; i < FILES; i += 1) {
    const path = join(folder, `note-${String(i).padStart(4, '0')}.txt`);
    writeFileSync(path, `${i}\n`);
    paths.push(path);
  }
  // A library of the program's own, with its rows, then closed.
  const first = await startHarness(binary, { env: { XDG_DATA_HOME: dataHome } });
  const invoke = async (command, input) => {
    const body = JSON.stringify(input === undefined ? {} : { input });
    const answer = await request(first, { method: 'POST', path: `/invoke/${command}`, headers: authorised(first), body });
    assert.equal(answer.status, 200, `${command}: ${answer.text}`);
    return JSON.parse(answer.text);
  };
  await invoke('initialize_app');
  await invoke('add_files', { paths });
  await until(async () => (await invoke('get_library_stats')).totalItems === FILES, 30_000);
  const tag = await invoke('create_tag', { name: 'Projet', color: '#2563eb' });
  await invoke('assign_tags', { itemIds: [1, 2, 3], tagIds: [tag.id] });
  assert.equal((await first.stop()).code, 0);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  rmSync(dataHome, { recursive: true, force: true });
  rmSync(folder, { recursive: true, force: true });
});

test('a library refused for damaged rows is recovered from the error screen and opens', async () => {
  const library = join(dataHome, 'dev.korvane.desktop', 'korvane.sqlite3');
  const [leaf, cells] = execFileSync('sqlite3', [`file:${library}?immutable=1`,
    "SELECT pageno, ncell FROM dbstat WHERE name = 'items' AND pagetype = 'leaf' ORDER BY pageno LIMIT 1 OFFSET 2"])
    .toString().trim().split('|').map(Number);
  assert.ok(leaf > 1 && cells > 0);
  // Every cell and cell offset of that leaf, past its 8-byte header.
  const file = openSync(library, 'r+');
  writeSync(file, Buffer.alloc(4096 - 8, 0x5a), 0, 4096 - 8, (leaf - 1) * 4096 + 8);
  closeSync(file);

  const harness = await startHarness(binary, { env: { XDG_DATA_HOME: dataHome } });
  try {
    const { page, screen, sent, clean } = await openPage(browser, harness);
    await screen('error');
    const recover = page.getByRole('button', { name: 'Récupérer ce qui est lisible' });
    await recover.focus();
    await page.keyboard.press('Enter');

    const report = page.getByRole('status').filter({ hasText: 'Bibliothèque récupérée' });
    await report.waitFor();
    const text = await report.innerText();
    const items = Number(/Récupérés : ([\d\s\u202f]+) élément/.exec(text)[1].replace(/\D/g, ''));
    assert.equal(items, FILES - cells, 'the items of the damaged page lost, the others back');
    // What was lost is said, out of the library's whole.
    assert.match(text, new RegExp(`^${cells} élément\\(s\\) sur ${FILES} n’ont pas pu être récupérés\\.$`, 'm'));
    assert.match(text, /1 étiquette\(s\)/);
    // The kept copy is named by a date and time a person reads.
    assert.match(text, /La bibliothèque endommagée est gardée sous : .*korvane\.sqlite3\.damaged-\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}$/m);
    const open = page.getByRole('button', { name: 'Ouvrir la bibliothèque récupérée' });
    assert.ok(await open.evaluate((button) => button === document.activeElement), 'the way on has the focus');
    assert.equal(sent('recover_library').length, 1);

    await page.keyboard.press('Enter');
    await screen('library');
    const kept = readdirSync(join(dataHome, 'dev.korvane.desktop')).filter((name) => name.startsWith('korvane.sqlite3.damaged-'));
    assert.equal(kept.length, 1);
    await clean();
  } finally {
    await harness.stop();
  }
});
