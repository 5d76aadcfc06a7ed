// The keyboard in Chromium against the real back end, with real key presses:
// each key does what the focused control says, every tab stop can be seen,
// and the focus goes where the eye follows (after loading more rows, on the
// error screen, in the tag dialog's choices and the folder tree).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHarness } from './harness.mjs';
import { launchBrowser, openPage as openTab, launched as launchedBy, until } from './page.mjs';

const binary = process.env.KORVANE_HARNESS;
if (!binary) throw new Error('KORVANE_HARNESS must name the korvane-harness binary');

let harness;
let browser;
let scratch;
const openPage = () => openTab(browser, harness);
const launched = () => launchedBy(harness);
const invoke = (page, command, args = {}) =>
  page.evaluate(([name, input]) => window.__KORVANE__.invoke(name, input), [command, args]);
// More files than one page holds: the list offers "Charger la suite".
const fileCount = 130;

before(async () => {
  harness = await startHarness(binary);
  browser = await launchBrowser();
  scratch = mkdtempSync(join(tmpdir(), 'korvane-e2e-keyboard-'));
  // Deep enough that the path line of a row must give way at the window's smallest size.
  const root = join(scratch, 'Documents', 'Un dossier au nom assez long pour la démonstration', 'Et encore un niveau de plus');
  mkdirSync(root, { recursive: true });
  const { page, clean } = await openPage();
  await page.locator('[data-screen="welcome"]').waitFor();
  // Loose files, all listed at the top of the library.
  const paths = Array.from({ length: fileCount }, (_, i) => join(root, `note ${String(i).padStart(3, '0')}.txt`));
  paths.forEach((path, i) => writeFileSync(path, `${i}\n`));
  await invoke(page, 'add_files', { input: { paths } });
  await invoke(page, 'update_settings', { input: { indexing: { rescanOnStartup: false } } });
  await until(async () => (await invoke(page, 'get_library_stats')).totalItems === fileCount);
  const parent = await invoke(page, 'create_virtual_folder', {
    input: { name: 'Projets', parentId: null, color: '#4d7c0f', isPinned: false },
  });
  await invoke(page, 'create_virtual_folder', { input: { name: 'Archives', parentId: parent.id, color: '#b45309', isPinned: false } });
  await clean();
});

after(async () => {
  await browser?.close();
  rmSync(scratch, { recursive: true, force: true });
  await harness?.stop();
});

async function openLibrary() {
  const opened = await openPage();
  await opened.page.locator('[data-screen="library"]').waitFor();
  await opened.page.locator('[data-item-id]').first().waitFor();
  return opened;
}

const focusedLabel = (page) =>
  page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent ?? '');

test('Enter on a row\u2019s button does that button\u2019s action and never opens the row', async () => {
  const { page, sent, clean } = await openLibrary();
  const row = page.locator('[data-item-id]').first();
  const name = await row.locator('.item-row-name').innerText();
  const menu = page.getByRole('menu');
  const dialog = page.getByRole('dialog');
  const cases = [
    ['Modifier les tags', async () => {
      await dialog.getByRole('heading', { name: 'Modifier les tags' }).waitFor();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    }],
    ['Copier le chemin', () => until(async () => sent('copy_path_payload').length === 1)],
    ['Afficher dans le gestionnaire de fichiers', () => until(async () => (await launched()).some((call) => call.op === 'reveal'))],
    ['Favoris', () => until(async () => sent('set_items_favorite').length === 1)],
    ['Actions', async () => {
      await menu.waitFor();
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
    }],
  ];
  // The row is selected, so that the page-wide Enter would have something to open.
  await row.locator('.item-row-name').click();
  for (const [label, done] of cases) {
    const button = row.getByRole('button', { name: `${label} — ${name}` });
    await button.focus();
    await page.keyboard.press('Enter');
    await done();
    assert.deepEqual((await launched()).filter((call) => call.op !== 'reveal'), [], `Enter on "${label}" opened the file`);
  }
  // On the row itself Enter opens it.
  await row.focus();
  await page.keyboard.press('Enter');
  await until(async () => (await launched()).some((call) => call.op !== 'reveal'));
  await clean();
});

test('Shift+F10 and the Menu key open a row\u2019s menu at the row', async () => {
  const { page, clean } = await openLibrary();
  // Tall enough for the menu to open below the row without moving inward to fit.
  await page.setViewportSize({ width: 1280, height: 1100 });
  const row = page.locator('[data-item-id]').nth(1);
  for (const key of ['Shift+F10', 'ContextMenu']) {
    await row.focus();
    await page.keyboard.press(key);
    const menu = page.getByRole('menu');
    await menu.waitFor();
    const [rowBox, menuBox] = [await row.boundingBox(), await menu.boundingBox()];
    const at = `${key}: menu at ${menuBox.x},${menuBox.y}, row at ${rowBox.x},${rowBox.y} to ${rowBox.y + rowBox.height}`;
    assert.ok(Math.abs(menuBox.x - rowBox.x) <= 4, at);
    assert.ok(menuBox.y >= rowBox.y && menuBox.y <= rowBox.y + rowBox.height + 8, at);
    assert.equal(await page.locator('[data-item-id][aria-selected="true"]').count(), 1, key);
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
  }
  await clean();
});

test('every tab stop of the library screen can be seen, with a focus ring', async () => {
  const { page, clean } = await openLibrary();
  // Without transitions, what a stop shows is read as it ends.
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const seen = new Set();
  const unseen = [];
  // From the top of the page through the title bar, sidebar, toolbar, list and back.
  for (let press = 0; press < 120; press += 1) {
    await page.keyboard.press('Tab');
    const stop = await page.evaluate(async () => {
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const element = document.activeElement;
      if (!element || element === document.body) return null;
      // Each element once: a second visit means the Tab order went round.
      window.__stopCount ??= 0;
      element.__stop ??= ++window.__stopCount;
      const box = element.getBoundingClientRect();
      const style = getComputedStyle(element);
      const label = element.getAttribute('aria-label') ?? element.textContent?.trim().slice(0, 40) ?? element.tagName;
      return {
        key: `${element.__stop} ${element.tagName} ${label}`,
        big: box.width >= 8 && box.height >= 8,
        ring: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2,
        shown: Number(style.opacity) > 0.3 && style.visibility !== 'hidden',
      };
    });
    if (stop === null) continue;
    if (seen.has(stop.key)) break;
    seen.add(stop.key);
    if (!stop.big || !stop.ring || !stop.shown) unseen.push(stop);
  }
  assert.ok(seen.size > 10, `only ${seen.size} stops`);
  assert.deepEqual(unseen, []);
  await clean();
});

test('Enter on "Charger la suite" moves the focus to the first new row and announces how many came', async () => {
  const { page, clean } = await openLibrary();
  const rows = page.locator('[data-item-id]');
  assert.equal(await rows.count(), 100);
  const names = await rows.locator('.item-row-name').allInnerTexts();
  await page.getByRole('button', { name: 'Charger la suite' }).focus();
  await page.keyboard.press('Enter');
  await until(async () => (await rows.count()) === fileCount);
  await until(async () => page.evaluate(() => document.activeElement?.hasAttribute('data-item-id') ?? false));
  const focusedName = await page.evaluate(() => document.activeElement.querySelector('.item-row-name').textContent);
  const after = await rows.locator('.item-row-name').allInnerTexts();
  assert.equal(focusedName, after[100]);
  assert.ok(!names.includes(focusedName));
  const status = page.locator('.item-list-wrapper [role="status"]', { hasText: 'ajouté' });
  assert.equal(await status.innerText(), `${fileCount - 100} élément(s) ajouté(s) à la liste.`);
  await clean();
});

test('the error screen\u2019s first stop is its main action', async () => {
  const opened = await openPage();
  const { page } = opened;
  await page.route('**/invoke/initialize_app', (route) =>
    route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify({ code: 'databaseBusy', message: 'Base occupée.' }) }));
  await page.reload();
  await page.locator('[data-screen="error"]').waitFor();
  await until(async () => (await focusedLabel(page)) === 'Réessayer');
  await page.unroute('**/invoke/initialize_app');
  await opened.clean();
});

test('the tag dialog\u2019s colours and icons are each one radio group: one tab stop, arrows choose, each said once', async () => {
  const { page, sent, clean } = await openLibrary();
  await page.keyboard.press('Control+n');
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('radiogroup', { name: 'Couleur' }).waitFor();
  await page.keyboard.type('Clavier');
  const focused = () => page.evaluate(() => [document.activeElement?.getAttribute('role'), document.activeElement?.getAttribute('title') ?? document.activeElement?.textContent]);
  const steps = [
    ['Tab', ['radio', 'Gris']],
    ['ArrowRight', ['radio', 'Ardoise']],
    ['Tab', ['radio', 'Étiquette']],
    ['End', ['radio', 'Graphique en hausse']],
    ['Tab', [null, 'Annuler']],
    ['Tab', [null, 'Enregistrer']],
  ];
  for (const [key, expected] of steps) {
    await page.keyboard.press(key);
    assert.deepEqual(await focused(), expected, key);
  }
  // A screen reader hears each choice once: its name, and no description repeating it.
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send('Accessibility.getFullAXTree');
  await cdp.detach();
  const radios = nodes.filter((node) => node.role?.value === 'radio');
  assert.equal(radios.length, 14 + 55);
  const slate = radios.find((node) => node.name?.value === 'Ardoise');
  assert.equal(slate?.description?.value ?? '', '');
  assert.equal(slate?.properties?.find((property) => property.name === 'checked')?.value.value, 'true');
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'detached' });
  const [created] = sent('create_tag');
  assert.deepEqual(created.input, { name: 'Clavier', color: '#64748b', icon: 'chartNoAxesColumnIncreasing' });
  await clean();
});

test('a subfolder made under a closed folder opens it and takes the focus', async () => {
  const { page, clean } = await openLibrary();
  const item = (name) => page.getByRole('treeitem', { name: new RegExp(`^${name} `) });
  await item('Projets').focus();
  await page.keyboard.press('ArrowLeft');
  assert.equal(await item('Projets').getAttribute('aria-expanded'), 'false');
  await page.getByRole('button', { name: 'Nouveau sous-dossier Projets' }).focus();
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('textbox').waitFor();
  await page.keyboard.type('Brouillons');
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'detached' });
  await item('Brouillons').waitFor();
  assert.equal(await item('Projets').getAttribute('aria-expanded'), 'true');
  await until(async () => item('Brouillons').evaluate((element) => element === document.activeElement));
  assert.equal(await item('Brouillons').getAttribute('aria-level'), '2');
  await clean();
});

/** WCAG 2 contrast of two colours as the page computes them ("rgb(…)"). */
function contrast(first, second) {
  const luminance = (colour) => {
    const [r, g, b] = colour.match(/[\d.]+/g).slice(0, 3).map((value) => Number(value) / 255)
      .map((c) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [light, dark] = [luminance(first), luminance(second)].sort((a, b) => b - a);
  return (light + 0.05) / (dark + 0.05);
}

test('a switch’s knob stands out from its track at 3:1 or more, on and off, in both themes', async () => {
  const { page, clean } = await openLibrary();
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const found = [];
  for (const theme of ['light', 'dark']) {
    await invoke(page, 'update_settings', { input: { theme } });
    await page.reload();
    await page.locator('[data-item-id]').first().waitFor();
    await page.locator('.sidebar-footer-button').last().click();
    const switches = page.getByRole('switch');
    await switches.first().waitFor();
    for (const part of await switches.evaluateAll((all) => all.map((element) => ({
      on: element.getAttribute('aria-checked'),
      track: getComputedStyle(element).backgroundColor,
      knob: getComputedStyle(element.querySelector('.settings-switch-knob')).backgroundColor,
    })))) {
      const ratio = contrast(part.knob, part.track);
      if (ratio < 3) found.push(`${theme}, on ${part.on}: ${part.knob} on ${part.track} is ${ratio.toFixed(2)}:1`);
    }
    // Both states are seen in each theme.
    assert.deepEqual(new Set(await switches.evaluateAll((all) => all.map((e) => e.getAttribute('aria-checked')))), new Set(['true', 'false']));
    await page.keyboard.press('Escape');
  }
  await invoke(page, 'update_settings', { input: { theme: 'system' } });
  assert.deepEqual(found, []);
  await clean();
});

test('at the window’s smallest size a row’s size stays whole and its path gives way', async () => {
  const { page, clean } = await openLibrary();
  await page.setViewportSize({ width: 980, height: 640 });
  const lines = await page.locator('[data-item-id]').evaluateAll((rows) => rows.slice(0, 5).map((row) => {
    const text = row.querySelector('.item-row-text').getBoundingClientRect();
    const size = row.querySelector('.item-row-size');
    const path = row.querySelector('.item-row-path');
    const box = size?.getBoundingClientRect();
    return {
      sizeWhole: size !== null && box.width > 0 && size.scrollWidth <= Math.ceil(box.width) && box.right <= text.right + 0.5,
      pathCut: path.scrollWidth > path.clientWidth,
    };
  }));
  assert.deepEqual(lines, lines.map(() => ({ sizeWhole: true, pathCut: true })));
  await clean();
});

test('in English the backup chooser names its file type in English, each language names itself, and a switch is announced', async () => {
  const { page, clean } = await openLibrary();
  await invoke(page, 'update_settings', { input: { language: 'en' } });
  await page.reload();
  await page.locator('[data-item-id]').first().waitFor();
  const filters = [];
  page.on('request', (sent) => {
    const body = sent.postData() ?? '';
    if (body.includes('korvane-backup')) filters.push(...JSON.parse(body).options.filters.map((filter) => filter.name));
  });
  await page.locator('.sidebar-footer-button').last().click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('button', { name: 'Create a backup' }).click();
  await until(async () => filters.length > 0);
  assert.deepEqual(filters, ['Korvane backup']);
  const language = dialog.getByRole('group', { name: 'Language' });
  assert.deepEqual(await language.getByRole('button').evaluateAll((all) => all.map((b) => [b.lang, b.textContent])),
    [['fr', 'Français'], ['en', 'English']]);
  await language.getByRole('button', { name: 'Français' }).click();
  const notice = page.getByRole('status').filter({ hasText: 'L’interface est maintenant en français.' });
  await notice.waitFor();
  assert.equal(await notice.getAttribute('lang'), 'fr');
  await clean();
});
