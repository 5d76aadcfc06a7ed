// Scans the user did not start, and the sidebar at the smallest window, in
// Chromium against the real back end behind korvane-harness: the start-up
// rescan and the rescan after an unlock stay behind the sidebar's activity
// entry, and the sidebar's middle scrolls with a drawn scrollbar.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startHarness } from './harness.mjs';
import { launchBrowser, openPage as openTab, addFirstRoot } from './page.mjs';

const binary = process.env.KORVANE_HARNESS;
if (!binary) throw new Error('KORVANE_HARNESS must name the korvane-harness binary');

let harness;
let browser;
let scratch;
before(async () => {
  harness = await startHarness(binary);
  browser = await launchBrowser();
  scratch = mkdtempSync(join(tmpdir(), 'korvane-e2e-activity-'));
  // Enough files that a rescan outlasts the page's event stream opening.
  const folder = join(scratch, 'Dossier');
  mkdirSync(folder);
  for (let index = 0; index < 10_000; index += 1) writeFileSync(join(folder, `f${index}.txt`), '');

  const { page, clean } = await openTab(browser, harness);
  await addFirstRoot(page, harness, folder);
  await clean();
});
after(async () => {
  await browser?.close();
  rmSync(scratch, { recursive: true, force: true });
  const { code } = await harness.stop();
  assert.equal(code, 0, 'the harness stops cleanly on SIGTERM');
});

// Before any page script: the scan events the page receives, and whether a
// dialog was ever put on the page.
function recordScansAndDialogs() {
  window.__scanEvents = [];
  window.__dialogsSeen = 0;
  const Native = window.EventSource;
  window.EventSource = class extends Native {
    constructor(...args) {
      super(...args);
      for (const name of ['korvane://scan-progress', 'korvane://scan-completed'])
        this.addEventListener(name, () => window.__scanEvents.push(name));
    }
  };
  new MutationObserver(() => {
    if (document.querySelector('[role="dialog"]')) window.__dialogsSeen += 1;
  }).observe(document, { subtree: true, childList: true });
}

const scanEnded = (page) =>
  page.waitForFunction(() => window.__scanEvents.includes('korvane://scan-completed'), null, { timeout: 30_000 });

test('the start-up rescan and the rescan after an unlock open no dialog; the activity entry still rescans with one', async () => {
  const { page, clean } = await openTab(browser, harness);
  await page.addInitScript(recordScansAndDialogs);
  await page.reload();
  await page.locator('[data-item-id]').first().waitFor();
  // A search typed while the rescan runs stays in the field.
  await page.getByRole('searchbox', { name: 'Rechercher', exact: true }).fill('f12');
  await scanEnded(page);
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.__dialogsSeen), 0);
  assert.equal(await page.getByRole('searchbox', { name: 'Rechercher', exact: true }).inputValue(), 'f12');

  // Locked behind a password, then unlocked: the back end rescans again, behind the entry.
  await page.evaluate(async () => {
    await window.__KORVANE__.invoke('set_app_password', { input: { currentPassword: null, newPassword: 'cheval batterie' } });
    await window.__KORVANE__.invoke('lock_app', {});
  });
  await page.reload();
  await page.locator('[data-screen="locked"]').waitFor();
  const field = page.locator('input[type="password"]');
  await field.fill('cheval batterie');
  await field.press('Enter');
  await page.locator('[data-screen="library"]').waitFor();
  await scanEnded(page);
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.__dialogsSeen), 0);
  await page.evaluate(() =>
    window.__KORVANE__.invoke('remove_app_password', { input: { currentPassword: 'cheval batterie' } }));

  // With no scan running, the entry starts one, which the user follows in its dialog.
  await page.getByRole('button', { name: /Activité et indexation/ }).click();
  const scan = page.getByRole('dialog');
  await scan.getByText('Analyse terminée').waitFor();
  await scan.getByRole('button', { name: 'Fermer' }).first().click();
  await clean();
});

test('at 980x640 the sidebar middle scrolls the Tags section into view under a drawn scrollbar; its footer stays', async () => {
  // Headless Chromium hides every scrollbar unless told otherwise.
  const shown = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    ignoreDefaultArgs: ['--hide-scrollbars'],
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  try {
    const page = await shown.newPage({ viewport: { width: 980, height: 640 } });
    await page.goto(`${harness.origin}/?token=${harness.token}`);
    await page.locator('[data-item-id]').first().waitFor();
    await page.evaluate(async () => {
      const invoke = window.__KORVANE__.invoke;
      for (let index = 0; index < 8; index += 1) {
        await invoke('create_virtual_folder', { input: { name: `Dossier ${index}`, parentId: null, color: '#22c55e', isPinned: false } });
        await invoke('create_tag', { input: { name: `Tag ${index}`, color: '#3b82f6', icon: 'tag' } });
      }
    });
    await page.reload();
    await page.locator('.sidebar-row', { hasText: 'Tag 7' }).waitFor({ state: 'attached' });

    const middle = page.locator('.sidebar-scroll');
    const footer = page.locator('.sidebar-footer');
    const tags = page.getByRole('button', { name: 'Tags', exact: true });
    const viewport = page.viewportSize();
    const inView = async (locator) => {
      const box = await locator.boundingBox();
      return box !== null && box.y >= 0 && box.y + box.height <= viewport.height;
    };
    const footerBefore = await footer.boundingBox();
    assert.equal(await inView(tags), false, 'the Tags section starts below the fold');
    const bar = await middle.evaluate((element) => ({
      width: element.offsetWidth - element.clientWidth,
      overflows: element.scrollHeight > element.clientHeight,
    }));
    assert.ok(bar.overflows && bar.width > 0, JSON.stringify(bar));

    // The wheel over the sidebar's middle brings the section up; the footer does not move.
    const box = await middle.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let turn = 0; turn < 20 && !(await inView(tags)); turn += 1) await page.mouse.wheel(0, 200);
    assert.ok(await inView(tags), 'the Tags section scrolled into view');
    assert.ok(await inView(page.locator('.sidebar-row', { hasText: 'Tag 0' })));
    assert.deepEqual(await footer.boundingBox(), footerBefore);
    assert.ok(await inView(footer));
  } finally {
    await shown.close();
  }
});
