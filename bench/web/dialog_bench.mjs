// The dialogs in Chromium against korvane-harness: from the gesture to the
// first frame that shows each dialog, the first opening of a fresh page apart
// from the later ones, and from the folder chooser's answer to the scan
// dialog's first frame on a large tree.
//
//   KORVANE_HARNESS=build/release/korvane-harness node bench/web/dialog_bench.mjs [files] [rounds]
//
// files (default 100000) are written 100 to a folder under one root, added
// from the welcome screen; each later figure is the median of `rounds`
// (default 9) openings.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHarness } from '../../web/e2e/harness.mjs';
import { answerDialogs, launchBrowser } from '../../web/e2e/page.mjs';

const binary = process.env.KORVANE_HARNESS;
if (!binary) throw new Error('KORVANE_HARNESS must name the korvane-harness binary');
const fileCount = Number(process.argv[2] ?? 100_000);
const rounds = Number(process.argv[3] ?? 9);

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const ms = (value) => `${value.toFixed(0)} ms`;

// In the page: the time from a gesture's dispatch to the first frame drawn
// after a dialog entered the document.
function installProbe() {
  window.__dialogFrame = (gesture) =>
    new Promise((resolve) => {
      const start = performance.now();
      const shown = () => document.querySelector('[role="dialog"]');
      const seen = () => requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
      if (shown()) return seen();
      const observer = new MutationObserver(() => {
        if (!shown()) return;
        observer.disconnect();
        seen();
      });
      observer.observe(document.body, { childList: true, subtree: true });
      gesture();
    });
}

const openers = {
  // Ctrl+N, as the page-wide shortcut hears it.
  createTag: () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'n', ctrlKey: true, bubbles: true })),
  settings: () => [...document.querySelectorAll('.sidebar-footer-button')].at(-1).click(),
  createFolder: () => document.querySelector('.sidebar-add').click(),
};

async function timeOpening(page, name) {
  const elapsed = await page.evaluate((source) => window.__dialogFrame(new Function(`return (${source})()`)), openers[name].toString());
  await page.keyboard.press('Escape');
  await page.locator('[role="dialog"]').waitFor({ state: 'detached' });
  return elapsed;
}

const harness = await startHarness(binary);
const browser = await launchBrowser();
const root = mkdtempSync(join(tmpdir(), 'korvane-dialog-bench-'));
try {
  for (let i = 0; i < fileCount; i += 1) {
    const folder = join(root, `dossier ${Math.floor(i / 100)}`);
    if (i % 100 === 0) mkdirSync(folder);
    writeFileSync(join(folder, `note ${i}.txt`), 'x');
  }
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(`${harness.origin}/?token=${harness.token}`);
  await page.locator('[data-screen="welcome"]').waitFor();
  await page.evaluate(installProbe);

  // "Ouvrir" in the folder chooser: the harness answers at once, so the click
  // on "Ajouter un dossier" is the moment the chooser would have closed.
  await answerDialogs(harness, [root]);
  const button = page.getByRole('button', { name: 'Ajouter un dossier' });
  await button.waitFor();
  const scanFrame = await page.evaluate(() =>
    window.__dialogFrame(() => [...document.querySelectorAll('button')].find((b) => b.textContent.includes('Ajouter un dossier')).click()),
  );
  // What the dialog waited for when it opened on the start's answer.
  const answered = await page.evaluate(async () => {
    for (;;) {
      const [entry] = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/invoke/add_folder'));
      if (entry) return entry.responseEnd - entry.startTime;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  });
  console.log(`${fileCount} files in ${Math.ceil(fileCount / 100)} folders: add_folder answered after ${ms(answered)}; ` +
    `scan dialog's first frame after the chooser's answer ${ms(scanFrame)}`);
  await page.getByRole('dialog').getByText('Analyse terminée').waitFor({ timeout: 600_000 });
  await page.getByRole('dialog').getByRole('button', { name: 'Fermer' }).first().click();
  await page.locator('[data-item-id]').first().waitFor();

  // A fresh page: the first opening of the tag dialog as the rows show, and
  // again once the page's start-up requests are answered.
  const fresh = async () => {
    await page.reload();
    await page.locator('[data-item-id]').first().waitFor();
    await page.evaluate(installProbe);
  };
  await fresh();
  const atOnce = await timeOpening(page, 'createTag');
  await fresh();
  const requests = () => page.evaluate(() => performance.getEntriesByType('resource').length);
  for (let seen = -1; seen !== (await requests()); ) {
    seen = await requests();
    await page.waitForTimeout(1000);
  }
  const idle = await timeOpening(page, 'createTag');
  console.log(`createTag, first opening: as the rows show ${ms(atOnce)}, once the start-up requests are answered ${ms(idle)}`);
  for (const name of Object.keys(openers)) {
    const later = [];
    for (let round = 0; round < rounds; round += 1) later.push(await timeOpening(page, name));
    console.log(`${name}: later openings median ${ms(median(later))}`);
  }
} finally {
  await browser.close();
  await harness.stop();
  rmSync(root, { recursive: true, force: true });
}
