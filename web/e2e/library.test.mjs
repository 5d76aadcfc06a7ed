// The library screen in use, in Chromium against the real back end behind
// korvane-harness: double clicks from an empty selection, deleting the tag
// shown, a refused folder rename, a scan followed while it walks, and the
// shortcuts that also work inside a dialog.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { startHarness } from './harness.mjs';
import { launchBrowser, openPage as openTab, launched as launchedBy, answerDialogs as answer, until } from './page.mjs';

const openPage = () => openTab(browser, harness);
const launched = () => launchedBy(harness);
const answerDialogs = (answers) => answer(harness, answers);

const binary = process.env.KORVANE_HARNESS;
if (!binary) throw new Error('KORVANE_HARNESS must name the korvane-harness binary');

let harness;
let browser;
let scratch;
let folder;
before(async () => {
  harness = await startHarness(binary);
  browser = await launchBrowser();
  scratch = mkdtempSync(join(tmpdir(), 'korvane-e2e-library-'));
  // One root holding two folders and a file; each folder holds one file.
  folder = join(scratch, 'Projets');
  for (const [name, text] of [['Musique/morceau.txt', 'la\n'], ['Photos/vacances.txt', 'mer\n'], ['notes.txt', 'un\n']]) {
    mkdirSync(join(folder, name, '..'), { recursive: true });
    writeFileSync(join(folder, name), text);
  }

  // The first run adds the root from the welcome screen, then later starts skip the rescan.
  const { page, clean } = await openPage();
  await page.locator('[data-screen="welcome"]').waitFor();
  await answerDialogs([folder]);
  await page.getByRole('button', { name: 'Ajouter un dossier' }).click();
  await closeScanSummary(page);
  await page.evaluate(() => window.__KORVANE__.invoke('update_settings', {
    input: { indexing: { rescanOnStartup: false } },
  }));
  await clean();
});
after(async () => {
  await browser?.close();
  rmSync(scratch, { recursive: true, force: true });
  const { code } = await harness.stop();
  assert.equal(code, 0, 'the harness stops cleanly on SIGTERM');
});

async function openLibrary() {
  const opened = await openPage();
  await opened.page.locator('[data-screen="library"]').waitFor();
  await opened.page.locator('[data-item-id]').first().waitFor();
  return opened;
}

async function closeScanSummary(page) {
  const scan = page.getByRole('dialog');
  await scan.getByText('Analyse terminée').waitFor();
  const summary = await scan.innerText();
  await scan.getByRole('button', { name: 'Fermer' }).first().click();
  await scan.waitFor({ state: 'detached' });
  return summary;
}

const heading = (page) => page.locator('.library-header h1').innerText();

test('a double click on the first row from an empty selection opens that row', async () => {
  const { page, rowNames, sent, clean } = await openLibrary();
  const first = page.locator('[data-item-id]').first();
  // The first click selects; nothing it shows may move the row under the pointer.
  const before = await first.boundingBox();
  await first.click();
  await page.getByRole('toolbar').waitFor();
  assert.deepEqual(await first.boundingBox(), before);
  await page.getByRole('toolbar').getByRole('button', { name: 'Fermer' }).click();
  await page.getByRole('toolbar').waitFor({ state: 'detached' });

  // The top level, then a folder inside it: each enters the row clicked, which
  // heads the next list.
  for (const level of ['the top level', 'a folder']) {
    assert.equal(await page.locator('[aria-selected="true"]').count(), 0, level);
    const [name] = await rowNames();
    await page.locator('[data-item-id]').first().dblclick();
    await page.locator('.library-header h1', { hasText: name }).waitFor();
    assert.equal(await heading(page), name, level);
    // The rows on screen stay until the folder's own page arrives.
    await until(async () => !(await rowNames()).includes(name));
  }
  assert.deepEqual(await rowNames(), ['morceau.txt']);

  // A file opens with the launcher, that file and nothing else.
  assert.deepEqual(await launched(), []);
  await page.locator('[data-item-id]').first().dblclick();
  await until(async () => (await launched()).length > 0);
  const opened = await launched();
  assert.equal(opened.length, 1, JSON.stringify(opened));
  assert.ok(opened[0].target.endsWith(join('Musique', 'morceau.txt')), JSON.stringify(opened));
  // No toolbar button was pressed on the way.
  for (const command of ['set_items_favorite', 'assign_items_to_virtual_folder', 'preview_organization',
    'remove_items_from_library']) assert.deepEqual(sent(command), [], command);
  await clean();
});

test('deleting the tag shown lists all files again', async () => {
  const { page, clean } = await openLibrary();
  const total = await page.evaluate(async () => {
    const tag = await window.__KORVANE__.invoke('create_tag', { input: { name: 'Projet', color: '#6b7280', icon: 'tag' } });
    const { items, total: count } = await window.__KORVANE__.invoke('query_items', {
      input: { query: '', scope: { kind: 'all' }, sort: { field: 'name', direction: 'asc' }, cursor: null, limit: 100 },
    });
    await window.__KORVANE__.invoke('assign_tags', { input: { itemIds: [items[0].id], tagIds: [tag.id] } });
    return count;
  });
  await page.reload();
  await page.locator('.sidebar-tag-row', { hasText: 'Projet' }).getByText('Projet').click();
  await page.locator('.library-header h1', { hasText: 'Projet' }).waitFor();
  await page.locator('.library-count', { hasText: '1 élément' }).waitFor();

  await page.getByRole('button', { name: 'Modifier Projet', exact: true }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Supprimer le tag' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Supprimer', exact: true }).click();
  await page.locator('.library-header h1', { hasText: 'Tous les fichiers' }).waitFor();
  // French puts 0 and 1 in the singular.
  await page.locator('.library-count', { hasText: `${total} ${total < 2 ? 'élément' : 'éléments'}` }).waitFor();
  assert.equal(await page.locator('[data-item-id]').count(), total);
  await clean();
});

test('a refused folder rename is toasted under the rename', async () => {
  const { page, clean } = await openLibrary();
  await page.evaluate(() => window.__KORVANE__.invoke('create_virtual_folder', {
    input: { name: 'Devis', parentId: null, color: '#64748b', isPinned: false },
  }));
  await page.reload();
  // A folder row shows its buttons under the pointer.
  await page.locator('[data-folder-id]', { hasText: 'Devis' }).hover();
  await page.getByRole('button', { name: 'Modifier Devis', exact: true }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('heading', { name: 'Renommer le dossier' }).waitFor();
  // Only the back end refuses a separator in a name.
  await dialog.getByLabel('Nom').fill('Devis/2024');
  await dialog.getByRole('button', { name: 'Enregistrer' }).click();
  await page.locator('.toast-title', { hasText: 'Renommer le dossier' }).waitFor();
  assert.equal(await page.locator('.toast-title', { hasText: 'Créer un dossier' }).count(), 0);
  assert.equal(await dialog.getByLabel('Nom').inputValue(), 'Devis/2024');
  await clean();
});

test('while the walk runs the scan dialog counts what it found, then what it wrote', async () => {
  const big = join(scratch, 'Archives');
  mkdirSync(big);
  // Several batches of the walk, and a batch write long enough to be seen.
  for (let index = 0; index < 3000; index += 1) writeFileSync(join(big, `f${index}.txt`), '');
  const { page, clean } = await openLibrary();
  // Every state the dialog's counter and bar go through, as they are drawn.
  await page.evaluate(() => {
    window.__scanStates = [];
    new MutationObserver(() => {
      const counter = document.querySelector('.scan-counter');
      const bar = document.querySelector('.progress-bar');
      if (!counter || !bar) return;
      const state = {
        text: counter.innerText.trim(),
        indeterminate: bar.classList.contains('is-indeterminate'),
        value: bar.getAttribute('aria-valuenow'),
      };
      const last = window.__scanStates.at(-1);
      if (JSON.stringify(last) !== JSON.stringify(state)) window.__scanStates.push(state);
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await answerDialogs([big]);
  await page.getByRole('button', { name: 'Ajouter un dossier / projet' }).click();
  assert.match(await closeScanSummary(page), /3001 ajoutés/);

  const states = await page.evaluate(() => window.__scanStates);
  const found = states.filter((state) => /^\d+ élément\(s\) trouvé\(s\)$/.test(state.text));
  assert.ok(found.some((state) => Number.parseInt(state.text, 10) > 0), JSON.stringify(states));
  for (const state of found) assert.deepEqual([state.indeterminate, state.value], [true, null], JSON.stringify(state));
  // Nothing is processed while walking, nor during the one batch write: no share is shown then.
  const first = states.findIndex((state) => /^\d+ \/ \d+$/.test(state.text));
  assert.ok(first > 0 && states.slice(0, first).every((state) => found.includes(state)), JSON.stringify(states));
  for (const state of states.filter((state) => /^0 \/ [1-9]/.test(state.text))) {
    assert.deepEqual([state.indeterminate, state.value], [true, null], JSON.stringify(state));
  }
  await clean();
});

test('search, add and new-tag keys also work inside a dialog, and no other key leaves it', async () => {
  const { page, sent, clean } = await openLibrary();
  const dialog = page.getByRole('dialog');
  const openSettings = async () => {
    await page.getByRole('button', { name: 'Paramètres' }).click();
    await dialog.getByRole('heading', { name: 'Paramètres' }).waitFor();
  };

  // Delete and Enter stay the dialog's, with an item selected behind it.
  await page.locator('[data-item-id]').first().click();
  await openSettings();
  await page.keyboard.press('Delete');
  await page.keyboard.press('t');
  assert.equal(await dialog.getByRole('heading', { name: 'Paramètres' }).count(), 1);
  assert.deepEqual(sent('remove_items_from_library'), []);

  await page.keyboard.press('Control+n');
  await dialog.getByRole('heading', { name: 'Créer un tag' }).waitFor();
  await page.keyboard.press('Control+f');
  assert.equal(await page.evaluate(() => document.activeElement?.className), 'search-box-input');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });

  const loose = join(scratch, 'loose.txt');
  writeFileSync(loose, 'seul\n');
  await openSettings();
  await answerDialogs([[loose]]);
  await page.keyboard.press('Control+o');
  await until(async () => sent('add_files').length === 1);
  assert.deepEqual(sent('add_files')[0].input.paths, [loose]);
  await dialog.getByText('Analyse terminée').waitFor();

  // From the scan summary itself.
  const more = join(scratch, 'Autres');
  mkdirSync(more);
  await answerDialogs([more]);
  await page.keyboard.press('Control+Shift+O');
  await until(async () => sent('add_folder').length === 1);
  assert.equal(sent('add_folder')[0].input.path, more);
  await page.locator('[data-item-id]', { hasText: basename(more) }).waitFor();
  await clean();
});

test('a chip removed from the keyboard, an unavailable row and the folder dialog footer', async () => {
  const gone = join(folder, 'parti.txt');
  writeFileSync(gone, 'bientôt absent\n');
  const { page, clean } = await openLibrary();
  // The file is indexed, then leaves the disk: its row shows it unavailable.
  await answerDialogs([[gone]]);
  await page.getByRole('button', { name: 'Ajouter des fichiers' }).first().click();
  await closeScanSummary(page);
  rmSync(gone);
  await page.evaluate(async () => {
    const { items } = await window.__KORVANE__.invoke('query_items', {
      input: { query: 'parti', scope: { kind: 'all' }, sort: { field: 'name', direction: 'asc' }, cursor: null, limit: 100 },
    });
    await window.__KORVANE__.invoke('refresh_items', { input: { itemIds: items.map((item) => item.id) } });
  });

  // Backspace on a chip removes its filter and leaves the focus in the search box.
  const search = page.locator('.search-box-input');
  await search.fill('parti type:txt');
  const chip = page.getByRole('button', { name: 'Retirer le filtre type:txt' });
  await chip.focus();
  await page.keyboard.press('Backspace');
  await chip.waitFor({ state: 'detached' });
  assert.equal(await search.inputValue(), 'parti');
  assert.equal(await page.evaluate(() => document.activeElement?.className), 'search-box-input');

  // The disabled reveal button hides with the other row actions until the pointer comes.
  const row = page.locator('[data-item-id]', { hasText: 'parti.txt' });
  await row.getByText('Introuvable', { exact: true }).waitFor();
  const reveal = row.getByRole('button', { name: 'Afficher dans le gestionnaire de fichiers — parti.txt' });
  assert.equal(await reveal.isDisabled(), true);
  const opacity = () => reveal.evaluate((button) => getComputedStyle(button).opacity);
  await page.mouse.move(0, 0);
  await until(async () => (await opacity()) === '0');
  await row.hover();
  await until(async () => (await opacity()) === '0.4');

  // Every button of the folder dialog's footer stands on one line, in both languages.
  await page.evaluate(() => window.__KORVANE__.invoke('create_virtual_folder', {
    input: { name: 'Factures', parentId: null, color: '#64748b', isPinned: false },
  }));
  for (const [language, edit] of [['fr', 'Modifier Factures'], ['en', 'Edit Factures']]) {
    await page.evaluate((chosen) => window.__KORVANE__.invoke('update_settings', { input: { language: chosen } }), language);
    await page.reload();
    await page.locator('[data-folder-id]', { hasText: 'Factures' }).hover();
    await page.getByRole('button', { name: edit, exact: true }).click();
    // Layout boxes: the dialog's entrance animation scales what the screen shows.
    const boxes = await page.locator('.modal-footer button').evaluateAll((buttons) =>
      buttons.map((button) => ({ text: button.innerText, top: button.offsetTop, height: button.offsetHeight })));
    assert.equal(boxes.length, 4, language);
    for (const box of boxes) assert.deepEqual([box.top, box.height], [boxes[0].top, 40], `${language} ${JSON.stringify(boxes)}`);
    await page.keyboard.press('Escape');
  }
  await page.evaluate(() => window.__KORVANE__.invoke('update_settings', { input: { language: 'fr' } }));
  await clean();
});

test('an outside change keeps the rows loaded past the first page', async () => {
  // A folder of 250 files, listed by the watcher as they are written.
  const lot = join(folder, 'Zlot');
  mkdirSync(lot);
  for (let k = 0; k < 250; k += 1) writeFileSync(join(lot, `fichier-${String(k).padStart(3, '0')}.txt`), 'x\n');
  const { page, clean } = await openLibrary();
  // Text content: rows scrolled out of view draw no text.
  const rowNames = () => page.locator('[data-item-id] .item-row-name').allTextContents();
  const listed = () => page.evaluate(async () => (await window.__KORVANE__.invoke('query_items', {
    input: { query: 'zlot', scope: { kind: 'all' }, sort: { field: 'name', direction: 'asc' }, cursor: null, limit: 1 },
  })).total);
  await until(async () => (await listed()) === 251, 30_000);
  // The root by its own name: a root added by an earlier test may come first.
  await page.locator('[data-item-id]').filter({ has: page.locator('.item-row-name', { hasText: /^Projets$/ }) }).dblclick();
  await page.locator('[data-item-id]', { hasText: 'Zlot' }).dblclick();
  await page.locator('.library-header h1', { hasText: 'Zlot' }).waitFor();
  await until(async () => (await rowNames()).length === 100);
  for (const shown of [200, 250]) {
    await page.getByRole('button', { name: 'Charger la suite' }).click();
    await until(async () => (await rowNames()).length === shown);
  }

  // A file written beside them sorts first; once the list has it, it still holds 250 rows.
  writeFileSync(join(lot, 'aaa-nouveau.txt'), 'y\n');
  await until(async () => (await rowNames())[0] === 'aaa-nouveau.txt', 30_000);
  const names = await rowNames();
  assert.equal(names.length, 250);
  assert.deepEqual(names.slice(1, 4), ['fichier-000.txt', 'fichier-001.txt', 'fichier-002.txt']);
  assert.equal(names.at(-1), 'fichier-248.txt');
  await page.getByRole('button', { name: 'Charger la suite' }).waitFor();
  await clean();
});
