// Every screen, dialog and state of the page audited by axe-core in Chromium
// against the real back end, in both languages and both themes; then the
// keyboard paths of the item list and the folder tree with real key presses,
// and the rows as the browser's accessibility tree presents them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHarness } from './harness.mjs';
import { launchBrowser, openPage as openTab, answerDialogs as answer, launched } from './page.mjs';

// Evaluated through the debugging protocol, which the page's script policy does not govern.
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const binary = process.env.KORVANE_HARNESS;
if (!binary) throw new Error('KORVANE_HARNESS must name the korvane-harness binary');

let harness;
let browser;
let scratch;
let destination;
const looks = [['fr', 'light'], ['fr', 'dark'], ['en', 'light'], ['en', 'dark']];
// The welcome screen shows only before the first folder is added.
const welcomeFound = new Map();
const openPage = () => openTab(browser, harness);

/** The serious and critical violations axe finds on the page as it stands, one line per rule and node. */
async function audit(page, screen) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const { violations } = await window.axe.run(document, { resultTypes: ['violations'] });
    // Beside the serious ones, the rules of one banner, content in landmarks and headings in order.
    const structure = new Set(['region', 'landmark-no-duplicate-banner', 'landmark-unique', 'heading-order', 'page-has-heading-one']);
    return violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical' || structure.has(v.id))
      .flatMap((v) => v.nodes.map((node) => `${v.id}: ${node.target.join(' ')} — ${node.failureSummary.split('\n')[1] ?? ''}`));
  });
  return [...new Set(violations)].map((line) => `[${screen}] ${line}`);
}

const invoke = (page, command, args = {}) =>
  page.evaluate(([name, input]) => window.__KORVANE__.invoke(name, input), [command, args]);

async function settle(page) {
  // Entry animations and colour transitions run up to 160 ms; axe reads
  // colours as drawn.
  await page.waitForTimeout(250);
}

before(async () => {
  harness = await startHarness(binary);
  browser = await launchBrowser();
  scratch = mkdtempSync(join(tmpdir(), 'korvane-e2e-a11y-'));
  const root = join(scratch, 'Vacances été 2023');
  destination = join(scratch, 'Rangement');
  mkdirSync(destination);
  for (const [name, bytes] of [['IMG_0001.jpg', 133_734], ['rapport annuel.pdf', 2_400_000], ['Notes/idées.txt', 12]]) {
    mkdirSync(join(root, name, '..'), { recursive: true });
    writeFileSync(join(root, name), Buffer.alloc(bytes, 7));
  }
  const { page, clean } = await openPage();
  await page.locator('[data-screen="welcome"]').waitFor();
  // Only the very first start is a first run; later ones are answered as one.
  await page.route('**/invoke/initialize_app', async (route) => {
    const answer = await route.fetch();
    route.fulfill({ response: answer, json: { ...(await answer.json()), isFirstRun: true } });
  });
  for (const [language, theme] of looks) {
    await invoke(page, 'update_settings', { input: { language, theme } });
    await page.reload();
    await page.locator('[data-screen="welcome"]').waitFor();
    await settle(page);
    welcomeFound.set(`${language} ${theme}`, await audit(page, 'welcome'));
  }
  await invoke(page, 'update_settings', { input: { language: 'fr', theme: 'system' } });
  await page.reload();
  await page.locator('[data-screen="welcome"]').waitFor();
  await page.unroute('**/invoke/initialize_app');
  await answer(harness, [root]);
  await page.getByRole('button', { name: 'Ajouter un dossier' }).click();
  const scan = page.getByRole('dialog');
  await scan.getByText('Analyse terminée').waitFor();
  await scan.getByRole('button', { name: 'Fermer' }).first().click();
  await invoke(page, 'update_settings', { input: { indexing: { rescanOnStartup: false } } });
  const tag = await invoke(page, 'create_tag', { input: { name: 'Travail', color: '#0369a1', icon: 'briefcase' } });
  const parent = await invoke(page, 'create_virtual_folder', {
    input: { name: 'Projets', parentId: null, color: '#4d7c0f', isPinned: true },
  });
  await invoke(page, 'create_virtual_folder', { input: { name: 'Archives', parentId: parent.id, color: '#b45309', isPinned: false } });
  const { items } = await invoke(page, 'query_items', {
    input: { scope: { kind: 'all' }, query: '', sort: { field: 'name', direction: 'asc' }, limit: 100, cursor: null },
  });
  await invoke(page, 'assign_tags', { input: { itemIds: items.map((item) => item.id), tagIds: [tag.id] } });
  await clean();
});

after(async () => {
  await browser?.close();
  rmSync(scratch, { recursive: true, force: true });
  await harness?.stop();
});

// Row actions show under the pointer.
async function hoverThenClick(row, action) {
  await row.hover();
  await row.locator(action).click();
}

/** Walks the ready screen's states and dialogs on one page load, gathering what axe reports on each. */
async function auditReadyScreens(page, found) {
  const check = async (screen) => {
    await settle(page);
    found.push(...(await audit(page, screen)));
  };
  const dialog = page.getByRole('dialog');
  const closeDialog = async () => {
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  };
  const rows = page.locator('[data-item-id]');
  await rows.first().waitFor();
  await check('library');

  await rows.first().click();
  await page.getByRole('toolbar').waitFor();
  await check('selection');

  await rows.first().click({ button: 'right' });
  await page.getByRole('menu').waitFor();
  await check('item menu');
  await page.keyboard.press('Escape');
  await page.getByRole('menu').waitFor({ state: 'detached' });

  const dialogs = [
    ['create tag', () => page.keyboard.press('Control+n')],
    ['edit tag', () => hoverThenClick(page.locator('[data-tag-id]').first(), '.sidebar-row-action')],
    ['edit tags', () => page.keyboard.press('t')],
    ['create folder', () => page.locator('.sidebar-add').first().click()],
    ['edit folder', () => hoverThenClick(page.locator('.sidebar [data-folder-id]').first(), '.sidebar-row-action >> nth=1')],
    ['assign folder', () => page.getByRole('toolbar').locator('button').nth(1).click()],
    ['settings', () => page.locator('.sidebar-footer-button').last().click()],
    ['remove confirmation', () => page.keyboard.press('Delete')],
  ];
  for (const [screen, open] of dialogs) {
    await open();
    await dialog.first().waitFor();
    await check(screen);
    await closeDialog();
  }

  // The rangement plan of the selection, into a folder outside the library.
  await rows.first().click();
  await answer(harness, [destination]);
  await page.getByRole('toolbar').locator('button', { hasText: /^(Ranger sur le disque|Arrange on disk)$/ }).click();
  await dialog.first().waitFor();
  await check('rangement');
  await closeDialog();

  // Password dialog, from the settings.
  await page.locator('.sidebar-footer-button').last().click();
  await dialog.locator('.settings-button.is-primary').first().click();
  await page.locator('input[type="password"]').first().waitFor();
  await check('password');
  await closeDialog();

  // The scan dialog, running then done, and its toasts afterwards.
  await page.locator('.sidebar-footer-button').nth(1).click();
  await dialog.first().waitFor();
  await check('scan');
  await dialog.getByRole('button').last().waitFor();
  await closeDialog().catch(() => {});
  await rows.first().click();
  await page.keyboard.press('Control+c');
  await page.locator('.toast-title').first().waitFor();
  await check('toast');

  // An empty view and a search with a diagnostic.
  await page.keyboard.press('Control+f');
  await page.keyboard.type('zzzz-aucun');
  await page.locator('.empty-state').waitFor();
  await check('empty view');
  await page.keyboard.press('Control+a');
  await page.keyboard.type('tag:');
  await settle(page);
  await check('search diagnostic');
  await page.keyboard.press('Control+a');
  await page.keyboard.press('Backspace');
}

for (const [language, theme] of looks) {
  test(`axe finds no serious fault on any screen (${language}, ${theme})`, async () => {
    const { page, clean } = await openPage();
    await page.locator('[data-screen="library"]').waitFor();
    await invoke(page, 'update_settings', { input: { language, theme } });
    await page.reload();
    await page.locator('[data-screen="library"]').waitFor();
    const found = [...welcomeFound.get(`${language} ${theme}`)];
    await auditReadyScreens(page, found);

    // The lock screen.
    await invoke(page, 'set_app_password', { input: { currentPassword: null, newPassword: 'cheval batterie' } });
    await invoke(page, 'lock_app');
    await page.reload();
    await page.locator('[data-screen="locked"]').waitFor();
    await settle(page);
    found.push(...(await audit(page, 'lock')));
    await page.locator('input[type="password"]').fill('mauvais mot');
    await page.keyboard.press('Enter');
    await page.getByRole('alert').first().waitFor();
    await settle(page);
    found.push(...(await audit(page, 'lock error')));
    await page.locator('input[type="password"]').fill('cheval batterie');
    await page.keyboard.press('Enter');
    await page.locator('[data-screen="library"]').waitFor();
    await invoke(page, 'remove_app_password', { input: { currentPassword: 'cheval batterie' } });

    // The start failing, through the page's own network.
    await page.route('**/invoke/initialize_app', (route) =>
      route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ code: 'databaseBusy', message: 'Base occupée.' }) }));
    await page.reload();
    await page.locator('[data-screen="error"]').waitFor();
    await settle(page);
    found.push(...(await audit(page, 'start error')));
    await page.unroute('**/invoke/initialize_app');
    await invoke(page, 'update_settings', { input: { language: 'fr', theme: 'system' } });
    assert.deepEqual(found, []);
    await clean();
  });
}

/** The row's role, name, description and selected state as Chromium's accessibility tree holds them. */
async function accessibleRow(page, itemId) {
  const cdp = await page.context().newCDPSession(page);
  const { root } = await cdp.send('DOM.getDocument');
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: `[data-item-id="${itemId}"]` });
  const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
  await cdp.detach();
  const [node] = nodes;
  const selected = node.properties?.find((property) => property.name === 'selected')?.value.value ?? false;
  return { role: node.role.value, name: node.name.value, description: node.description?.value, selected };
}

test('the list and the folder tree answer the keyboard; a row reads as its name, state and description', async () => {
  const { page, clean } = await openPage();
  await page.locator('[data-screen="library"]').waitFor();
  const rows = page.locator('[data-item-id]');
  const rootId = Number(await rows.first().getAttribute('data-item-id'));
  const root = await accessibleRow(page, rootId);
  assert.deepEqual({ ...root, description: undefined }, { role: 'row', name: 'Vacances été 2023', selected: false, description: undefined });
  assert.match(root.description, /^Dossier · .+ · Tags : Travail$/);

  // Into the root folder, whose three entries the keys walk.
  await rows.first().click();
  await page.keyboard.press('Enter');
  await rows.nth(2).waitFor();
  const ids = await rows.evaluateAll((all) => all.map((row) => Number(row.dataset.itemId)));
  const focused = () => page.evaluate(() => Number(document.activeElement?.closest('[data-item-id]')?.dataset.itemId ?? 0));
  const selected = () => page.locator('[data-item-id][aria-selected="true"]')
    .evaluateAll((all) => all.map((row) => Number(row.dataset.itemId)).sort((a, b) => a - b));
  const sorted = (list) => [...list].sort((a, b) => a - b);
  const pictureId = Number(await page.locator('[data-item-id]', { hasText: 'IMG_0001.jpg' }).getAttribute('data-item-id'));
  const picture = await accessibleRow(page, pictureId);
  assert.equal(picture.name, 'IMG_0001.jpg');
  assert.equal(picture.description, `Fichier JPG · ${join(scratch, 'Vacances été 2023')} · 130,6 Ko`);

  await rows.first().click();
  assert.equal((await accessibleRow(page, ids[0])).selected, true);
  const steps = [
    ['ArrowDown', ids[1], [ids[1]]],
    ['Shift+ArrowDown', ids[2], [ids[1], ids[2]]],
    ['Control+ArrowUp', ids[1], [ids[1], ids[2]]],
    ['Space', ids[1], [ids[2]]],
    ['Home', ids[0], [ids[0]]],
    ['Control+End', ids[2], [ids[0]]],
  ];
  for (const [key, focus, selection] of steps) {
    await page.keyboard.press(key);
    assert.deepEqual([key, await focused(), await selected()], [key, focus, sorted(selection)]);
  }
  // The row's menu from the keyboard, on the focused row.
  await page.keyboard.press('Shift+F10');
  await page.getByRole('menu').waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('menu').waitFor({ state: 'detached' });
  await page.locator(`[data-item-id="${ids[2]}"]`).focus();
  // One tab stop for the whole list: the focused row, then its own controls.
  assert.equal(await page.locator('[role="row"][tabindex="0"]').count(), 1);
  await page.keyboard.press('Tab');
  assert.match(await page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? ''), /^Modifier les tags — /);

  // The folder tree: Projets holds Archives and starts open.
  const item = (name) => page.getByRole('treeitem', { name: new RegExp(`^${name}`) });
  await item('Projets').focus();
  const expandedState = () => item('Projets').getAttribute('aria-expanded');
  const focusedFolder = () => page.evaluate(() => document.activeElement?.textContent ?? '');
  assert.equal(await expandedState(), 'true');
  await page.keyboard.press('ArrowDown');
  assert.match(await focusedFolder(), /^Archives/);
  await page.keyboard.press('ArrowLeft');
  assert.match(await focusedFolder(), /^Projets/);
  await page.keyboard.press('ArrowLeft');
  assert.equal(await expandedState(), 'false');
  assert.equal(await item('Archives').count(), 0);
  await page.keyboard.press('ArrowRight');
  assert.equal(await expandedState(), 'true');
  await page.keyboard.press('ArrowRight');
  assert.match(await focusedFolder(), /^Archives/);
  // Enter shows the folder, and only that: the selected item is not opened.
  const launchedBefore = (await launched(harness)).length;
  await page.keyboard.press('Enter');
  await page.locator('.library-header h1', { hasText: 'Archives' }).waitFor();
  assert.equal((await launched(harness)).length, launchedBefore);
  await clean();
});
