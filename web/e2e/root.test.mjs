// The page's own screens in Chromium against the real back end behind
// korvane-harness: first run, adding a folder, entering it, the keyboard,
// files dropped on the window, the language and the lock.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { startHarness, request, authorised } from './harness.mjs';
import { launchBrowser, openPage as openTab, launched as launchedBy, answerDialogs as answer, until } from './page.mjs';

const openPage = () => openTab(browser, harness);
const launched = () => launchedBy(harness);
const answerDialogs = (answers) => answer(harness, answers);

const binary = process.env.KORVANE_HARNESS;
if (!binary) throw new Error('KORVANE_HARNESS must name the korvane-harness binary');

let harness;
let browser;
let folder;
before(async () => {
  harness = await startHarness(binary);
  browser = await launchBrowser();
  folder = mkdtempSync(join(tmpdir(), 'korvane-e2e-root-'));
  writeFileSync(join(folder, 'notes.txt'), 'first\n');
  writeFileSync(join(folder, 'plan.md'), '# second\n');
});
after(async () => {
  await browser?.close();
  rmSync(folder, { recursive: true, force: true });
  const { code } = await harness.stop();
  assert.equal(code, 0, 'the harness stops cleanly on SIGTERM');
});

test('a first run welcomes, and a folder added there is scanned, listed and entered', async () => {
  const { page, screen, rowNames, clean } = await openPage();
  await screen('welcome');
  assert.deepEqual(
    await page.evaluate(() => [document.documentElement.lang, document.title,
      document.querySelector('meta[name="description"]').content]),
    ['fr', 'Korvane', 'Application desktop locale de classement de fichiers par tags.']);

  await answerDialogs([folder]);
  await page.getByRole('button', { name: 'Ajouter un dossier' }).click();
  const scan = page.getByRole('dialog');
  await scan.getByText('Analyse terminée').waitFor();
  // The root folder's own entry and its two files.
  assert.match(await scan.innerText(), /3 ajoutés, 0 déjà présents, 0 ignorés, 0 erreurs\./);
  await scan.getByRole('button', { name: 'Fermer' }).first().click();
  await scan.waitFor({ state: 'detached' });

  // The first counted items end the welcome screen.
  await screen('library');
  await page.locator('[data-item-id]').first().waitFor();
  assert.deepEqual(await rowNames(), [basename(folder)]);

  // Enter on the selected folder item enters it, without any command.
  await page.locator('[data-item-id]').first().click();
  await page.keyboard.press('Enter');
  await page.getByText('plan.md').waitFor();
  assert.deepEqual(await rowNames(), ['notes.txt', 'plan.md']);
  await page.getByRole('button', { name: 'Revenir au dossier précédent' }).click();
  await page.getByText('plan.md').waitFor({ state: 'detached' });
  assert.deepEqual(await rowNames(), [basename(folder)]);

  // Later starts would rescan the root and show that scan over the next tests.
  await page.evaluate(() => window.__KORVANE__.invoke('update_settings', {
    input: { indexing: { rescanOnStartup: false } },
  }));
  await clean();
});

test('the item menu and the keyboard act on the selected item', async () => {
  const { page, screen, rowNames, clean } = await openPage();
  // Later runs open on the library even while it is empty.
  await screen('library');
  await page.locator('[data-item-id]').first().click();
  await page.keyboard.press('Enter');
  await page.getByText('notes.txt').waitFor();

  const notes = page.locator('[data-item-id]', { hasText: 'notes.txt' });
  await notes.click({ button: 'right' });
  const menu = page.getByRole('menu', { name: 'notes.txt' });
  await menu.waitFor();
  assert.deepEqual((await menu.getByRole('menuitem').allInnerTexts()).map((text) => text.replace(/\s+/g, ' ').trim()), [
    'Ouvrir', 'Afficher dans le gestionnaire de fichiers', 'Copier le chemin Ctrl+C', 'Modifier les tags', 'Ranger dans un dossier',
    'Favoris', 'Actualiser les métadonnées', 'Relier à un nouveau chemin', 'Retirer de la bibliothèque',
  ]);
  await page.keyboard.press('Escape');
  await menu.waitFor({ state: 'detached' });

  // Enter while typing in the search box opens nothing; Ctrl+F reaches it from anywhere.
  await notes.click();
  await page.keyboard.press('Control+f');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('type')), 'search');
  await page.keyboard.press('Enter');
  assert.deepEqual(await launched(), []);

  // Enter on a focused file row opens that file, once.
  const plan = page.locator('[data-item-id]', { hasText: 'plan.md' });
  await plan.click();
  await page.keyboard.press('Enter');
  await until(async () => (await launched()).length > 0);
  // Anything the key press sent went out before this call.
  const notesId = Number(await notes.getAttribute('data-item-id'));
  await page.evaluate((itemId) => window.__KORVANE__.invoke('reveal_item', { input: { itemId } }), notesId);
  const opened = (await launched()).filter((call) => call.target.endsWith('plan.md'));
  assert.equal(opened.length, 1, JSON.stringify(opened));

  // Delete asks first (confirmBeforeRemove is on by default), then removes.
  await notes.click();
  await page.keyboard.press('Delete');
  const confirmation = page.getByRole('dialog');
  await confirmation.getByText('Retirer de la bibliothèque').first().waitFor();
  await confirmation.getByRole('button', { name: 'Retirer', exact: true }).click();
  await notes.waitFor({ state: 'detached' });
  assert.deepEqual(await rowNames(), ['plan.md']);
  await page.locator('.toast-title', { hasText: 'Retirer' }).waitFor();
  await clean();
});

test('files dropped on the window are added and listed under all files', async () => {
  const dropped = join(folder, 'dropped.txt');
  writeFileSync(dropped, 'third\n');
  const { page, screen, clean } = await openPage();
  await screen('library');
  // The subscriptions are requested at start; the drop waits for the first page.
  await page.locator('[data-item-id]').first().waitFor();
  await request(harness, {
    method: 'POST', path: '/__harness/drop', headers: authorised(harness), body: JSON.stringify({ paths: [dropped] }),
  });
  const scan = page.getByRole('dialog');
  await scan.getByText('Analyse terminée').waitFor();
  await scan.getByRole('button', { name: 'Fermer' }).first().click();
  await page.locator('[data-item-id]', { hasText: 'dropped.txt' }).waitFor();
  await clean();
});

test('the stored language and the lock reach the page', async () => {
  const { page, screen, clean } = await openPage();
  await screen('library');
  await page.evaluate(() => window.__KORVANE__.invoke('update_settings', { input: { language: 'en' } }));
  await page.evaluate(() => window.__KORVANE__.invoke('set_app_password', {
    input: { currentPassword: null, newPassword: 'correct horse battery' },
  }));
  await page.evaluate(() => window.__KORVANE__.invoke('lock_app', {}));
  await page.reload();
  await screen('locked');
  assert.deepEqual(
    await page.evaluate(() => [document.documentElement.lang,
      document.querySelector('meta[name="description"]').content]),
    ['en', 'Local desktop application for organizing files with tags.']);

  const field = page.locator('input[type="password"]');
  await field.fill('wrong password');
  await field.press('Enter');
  await page.getByRole('alert').waitFor();
  await screen('locked');
  await field.fill('correct horse battery');
  await field.press('Enter');
  await screen('library');
  await page.locator('[data-item-id]').first().waitFor();
  await clean();
});
