// What the browser tests share: Chromium started the way this machine allows,
// a tab on the harness's page with its faults recorded, and the harness's own
// test doors (launcher record, dialog answers).
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { request, authorised } from './harness.mjs';

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

/** A fresh tab on the page, with its faults, policy violations and invoked commands recorded. */
export async function openPage(browser, harness) {
  const page = await browser.newPage();
  const problems = [];
  const commands = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  page.on('console', (message) => {
    // Refused invocations show up as failed loads.
    if (message.type() === 'error' && !message.text().includes('status of 400')) problems.push(message.text());
  });
  page.on('request', (sent) => {
    const match = /\/invoke\/([a-z_]+)$/.exec(new URL(sent.url()).pathname);
    if (match) commands.push({ command: match[1], input: JSON.parse(sent.postData() || '{}').input });
  });
  await page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      window.__cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  await page.goto(`${harness.origin}/?token=${harness.token}`);
  return {
    page,
    commands,
    sent: (command) => commands.filter((call) => call.command === command),
    screen: (name) => page.locator(`[data-screen="${name}"]`).waitFor(),
    rowNames: () => page.locator('[data-item-id] .item-row-name').allInnerTexts(),
    async clean() {
      assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
      assert.deepEqual(problems, []);
      await page.close();
    },
  };
}

/** What the harness's launcher was asked to open or reveal so far. */
export async function launched(harness) {
  const response = await request(harness, { path: '/__harness/launcher', headers: authorised(harness) });
  return JSON.parse(response.text);
}

/** The paths the next native dialogs answer with. */
export function answerDialogs(harness, answers) {
  return request(harness, {
    method: 'POST', path: '/__harness/dialog-answers', headers: authorised(harness), body: JSON.stringify(answers),
  });
}

/** From the welcome screen: the user adds `folder` as the first root and closes the finished scan's summary. */
export async function addFirstRoot(page, harness, folder) {
  await page.locator('[data-screen="welcome"]').waitFor();
  await answerDialogs(harness, [folder]);
  await page.getByRole('button', { name: 'Ajouter un dossier' }).click();
  const scan = page.getByRole('dialog');
  await scan.getByText('Analyse terminée').waitFor();
  await scan.getByRole('button', { name: 'Fermer' }).first().click();
  await scan.waitFor({ state: 'detached' });
}

// Polls a condition of the back end's side; the bound only turns a hang into a failure.
export async function until(condition, boundMs = 10_000) {
  const end = Date.now() + boundMs;
  while (!(await condition())) {
    if (Date.now() > end) throw new Error('the condition never held');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
