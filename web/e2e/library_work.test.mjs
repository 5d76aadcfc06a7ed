// The back end's long work on a library of some size, in Chromium against the
// real back end: an open that brings an older derived layout up to date (as
// after an update of the program) says so on the start-up screen with its
// progress, and a restore shows its progress dialog while it runs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHarness, request, authorised } from './harness.mjs';
import { answerDialogs, launchBrowser, openPage } from './page.mjs';

const binary = process.env.KORVANE_HARNESS;
if (!binary) throw new Error('KORVANE_HARNESS must name the korvane-harness binary');

// Enough rows for the rebuild and the restore to outlast a few polls of the page.
const ITEMS = 200_000;

let dataHome;
let backups;
let browser;
before(async () => {
  dataHome = mkdtempSync(join(tmpdir(), 'korvane-e2e-work-'));
  backups = mkdtempSync(join(tmpdir(), 'korvane-e2e-work-backups-'));
  const first = await startHarness(binary, { env: { XDG_DATA_HOME: dataHome } });
  const answer = await request(first, { method: 'POST', path: '/invoke/initialize_app', headers: authorised(first), body: '{}' });
  assert.equal(answer.status, 200, answer.text);
  assert.equal((await first.stop()).code, 0);
  // Rows written outside the program, and the layout marked as an older one's.
  const library = join(dataHome, 'dev.korvane.desktop', 'korvane.sqlite3');
  execFileSync('sqlite3', [library, `
    WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < ${ITEMS})
    INSERT INTO items (path, normalized_path, parent_path, name, extension, item_kind, added_at)
      SELECT '/data/note-' || k || '.txt', '/data/note-' || k || '.txt', '/data', 'note-' || k || '.txt', 'txt', 'file', 1700000000
      FROM n;
    UPDATE derived_state SET value = 0 WHERE key = 'version';`]);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  rmSync(dataHome, { recursive: true, force: true });
  rmSync(backups, { recursive: true, force: true });
});

test('an open that updates the library shows the update and its progress, then the library', async () => {
  const harness = await startHarness(binary, { env: { XDG_DATA_HOME: dataHome } });
  try {
    const opened = await openPage(browser, harness);
    const { page } = opened;
    const heading = page.getByRole('heading', { name: 'Mise à jour de la bibliothèque…' });
    await heading.waitFor({ timeout: 60_000 });
    const bar = page.getByRole('progressbar', { name: 'Mise à jour de la bibliothèque…' });
    assert.equal(await bar.count(), 1);
    assert.equal(await page.getByRole('status').filter({ hasText: 'Reconstruction des index…' }).count(), 1);
    await page.locator('[data-screen="library"]').waitFor({ timeout: 120_000 });
    assert.equal(await heading.count(), 0);
    assert.ok(opened.sent('get_library_work_progress').length >= 1);
    await opened.clean();
  } finally {
    assert.equal((await harness.stop()).code, 0);
  }
});

test('a restore shows its progress dialog while it runs, then the restored library', async () => {
  const harness = await startHarness(binary, { env: { XDG_DATA_HOME: dataHome } });
  try {
    const backup = join(backups, 'large.korvane-backup');
    const body = JSON.stringify({ input: { destinationPath: backup } });
    const invoke = (command, text = '{}') =>
      request(harness, { method: 'POST', path: `/invoke/${command}`, headers: authorised(harness), body: text });
    assert.equal((await invoke('initialize_app')).status, 200);
    const written = await invoke('create_backup', body);
    assert.equal(written.status, 200, written.text);

    const opened = await openPage(browser, harness);
    const { page } = opened;
    await page.locator('[data-screen="library"]').waitFor({ timeout: 60_000 });
    await answerDialogs(harness, [backup]);
    await page.getByRole('button', { name: 'Paramètres' }).last().click();
    await page.getByRole('dialog').getByRole('button', { name: 'Restaurer une sauvegarde' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Restaurer', exact: true }).click();

    const progress = page.getByRole('dialog', { name: 'Restauration de la sauvegarde…' });
    await progress.waitFor({ timeout: 60_000 });
    assert.equal(await progress.getByRole('progressbar').count(), 1);
    const phase = await progress.getByRole('status').innerText();
    assert.ok(
      ['Préparation…', 'Copie des données…', 'Reconstruction des index…', 'Vérification de l’intégrité…',
        'Copie de sécurité de la bibliothèque actuelle…', 'Mise en place de la bibliothèque…'].includes(phase),
      phase,
    );
    await progress.waitFor({ state: 'detached', timeout: 120_000 });
    await page.locator('[data-screen="library"]').waitFor({ timeout: 60_000 });
    // The success notice of the confirmed action.
    await page.getByRole('status').filter({ hasText: 'Restaurer' }).first().waitFor();
    assert.ok(opened.sent('get_library_work_progress').length >= 1);
    await opened.clean();
  } finally {
    assert.equal((await harness.stop()).code, 0);
  }
});
