// The item list in Chromium against korvane-harness, at 100 and at 2,000 loaded
// rows of one scanned library: the time from a gesture to the next paint, the
// scrolling frame, and the back end's deep pages for every scope and sort.
//
//   KORVANE_HARNESS=build/release/korvane-harness node bench/web/list_bench.mjs [items] [rounds]
//
// items (default 100000) files are written into one folder, which is added from
// the welcome screen; the list is that folder's directory scope. Each figure is
// the median of `rounds` (default 15) gestures.
import { mkdirSync, mkdtempSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHarness } from '../../web/e2e/harness.mjs';
import { answerDialogs, launchBrowser } from '../../web/e2e/page.mjs';

const binary = process.env.KORVANE_HARNESS;
if (!binary) throw new Error('KORVANE_HARNESS must name the korvane-harness binary');
const itemCount = Number(process.argv[2] ?? 100_000);
const rounds = Number(process.argv[3] ?? 15);
const sizes = (process.env.KORVANE_BENCH_ROWS ?? '100,2000').split(',').map(Number).filter((rows) => rows <= itemCount);
const pageSize = 100;

const words = ['rapport', 'Facture', 'été', 'projet', 'Réunion', 'notes', 'budget', 'photo', 'Contrat', 'plan',
  'lettre', 'devis', 'Agenda', 'résumé', 'carte', 'liste'];
const extensions = ['pdf', 'txt', 'md', 'jpg', 'docx', 'csv', 'odt', 'png'];

function writeLibrary(root) {
  const year = 365 * 24 * 3600;
  const now = Date.now() / 1000;
  for (let i = 0; i < itemCount; i += 1) {
    const name = `${words[i % words.length]} ${words[(i * 7) % words.length]} ${i}.${extensions[(i * 3) % extensions.length]}`;
    const file = join(root, name);
    writeFileSync(file, 'x'.repeat(i % 97));
    const when = now - ((i * 7919) % year);
    utimesSync(file, when, when);
  }
}

// A tab on the page whose event stream the bench can replay events through.
async function openPage(browser, harness) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on('pageerror', (error) => console.error(String(error)));
  await page.addInitScript(() => {
    // The bench reads the page's requests back: keep them all, not the first 250.
    performance.setResourceTimingBufferSize(1_000_000);
    const Native = window.EventSource;
    window.EventSource = class extends Native {
      constructor(...args) {
        super(...args);
        window.__benchSource = this;
      }
    };
  });
  await page.goto(`${harness.origin}/?token=${harness.token}`);
  return { page };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const ms = (value) => `${value.toFixed(1)} ms`;

// In the page: helpers that time a gesture from its dispatch to the frame after it.
function installProbes() {
  const afterPaint = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const rows = () => document.querySelectorAll('[data-item-id]');
  const timed = async (act) => {
    const start = performance.now();
    act();
    const handled = performance.now();
    await afterPaint();
    const end = performance.now();
    (window.__benchScript ??= []).push(handled - start);
    return end - start;
  };
  const click = (element, init = {}) =>
    element.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ...init }));
  document.addEventListener(
    'keydown',
    (event) => {
      if (!event.target.classList?.contains('search-box-input')) return;
      const start = performance.now();
      afterPaint().then(() => window.__bench.keystrokes.push(performance.now() - start));
    },
    { capture: true },
  );
  window.__bench = {
    afterPaint,
    rowCount: () => rows().length,
    select: (index) => timed(() => click(rows()[index])),
    range: async (from, to) => {
      click(rows()[from]);
      await afterPaint();
      return timed(() => click(rows()[to], { shiftKey: true }));
    },
    // A watcher status as the back end sends it, through the page's event stream.
    watcherEvent: (pendingChanges) =>
      timed(() => {
        const status = { state: 'watching', activeScanId: null, pendingChanges, lastReconciledAt: Date.now(), message: null };
        window.__benchSource.dispatchEvent(
          new MessageEvent('korvane://watcher-status-changed', { data: JSON.stringify({ status }) }),
        );
      }),
    // Timed from the key's dispatch: the field's own re-render, not the query that follows.
    keystrokes: [],
    scroll: async (frames) => {
      const scroller = document.querySelector('.library-main');
      // A steady fling of 60 px a frame, the same at every list length.
      const step = 60;
      scroller.scrollTop = 0;
      await afterPaint();
      const times = [];
      let last = await new Promise((resolve) => requestAnimationFrame(resolve));
      for (let frame = 0; frame < frames; frame += 1) {
        scroller.scrollTop += step;
        const now = await new Promise((resolve) => requestAnimationFrame(resolve));
        times.push(now - last);
        last = now;
      }
      scroller.scrollTop = 0;
      return times;
    },
    loadMore: async () => {
      // The last row, looked up without walking the list: the wait must not
      // cost more as the list grows.
      const list = document.querySelector('.item-list');
      const lastRow = () => list.lastElementChild?.lastElementChild;
      const before = lastRow();
      const button = document.querySelector('.item-list-more');
      const start = performance.now();
      button.click();
      while (lastRow() === before) await new Promise((resolve) => requestAnimationFrame(resolve));
      await afterPaint();
      const end = performance.now();
      // The back end's part: the page's request, from its start to its answer's last byte.
      const query = performance
        .getEntriesByType('resource')
        .filter((entry) => entry.name.endsWith('/invoke/query_items') && entry.startTime >= start)
        .at(-1);
      return { total: end - start, backEnd: query ? query.responseEnd - query.startTime : NaN };
    },
  };
}

async function loadRows(page, wanted) {
  while ((await page.evaluate(() => window.__bench.rowCount())) < wanted) {
    const shown = await page.evaluate(() => window.__bench.rowCount());
    await page.getByRole('button', { name: 'Charger la suite' }).click();
    await page.waitForFunction((count) => window.__bench.rowCount() > count, shown);
  }
}

async function measureList(browser, harness, rows) {
  const opened = await openPage(browser, harness);
  const { page } = opened;
  await page.locator('[data-item-id]').first().waitFor();
  await page.evaluate(installProbes);
  // The folder's own list: every file sits directly in it.
  await page.locator('[data-item-id]').first().dblclick();
  await page.waitForFunction((count) => window.__bench.rowCount() === count, pageSize);
  await loadRows(page, rows);
  await page.mouse.move(5, 5);
  const step = (what) => process.env.KORVANE_BENCH_VERBOSE && console.log(`${rows} rows: ${what}`);
  step('loaded');

  const select = [];
  const range = [];
  const watcher = [];
  const keys = [];
  for (let round = 0; round < rounds; round += 1) {
    select.push(await page.evaluate((index) => window.__bench.select(index), (round * 37) % rows));
    const from = (round * 53) % (rows - 50);
    range.push(await page.evaluate(([a, b]) => window.__bench.range(a, b), [from, from + 50]));
    watcher.push(await page.evaluate((n) => window.__bench.watcherEvent(n), round));
  }
  step(`gestures; script part ${JSON.stringify(await page.evaluate(() => window.__benchScript.map((x) => Math.round(x))))}`);
  await page.evaluate(() => window.__bench.select(0));
  const frames = await page.evaluate((count) => window.__bench.scroll(count), 100);
  step('scrolled');
  // A letter and its removal inside the search delay: the field and the view
  // re-render, the delayed text never changes and the list stays.
  await page.locator('.search-box-input').focus();
  const trace = process.env.KORVANE_BENCH_TRACE;
  const categories = process.env.KORVANE_BENCH_TRACE_CATEGORIES?.split(',');
  if (trace) await browser.startTracing(page, { path: `${trace}-${rows}-keys.json`, categories });
  // Each key is painted before the next is pressed, so a figure holds one
  // key's work; a round whose letter outlived the search delay re-read the
  // list, and is typed again.
  const queries = () =>
    page.evaluate(() => performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/invoke/query_items')).length);
  for (let round = 0, tries = 0; round < rounds && tries < 3 * rounds; tries += 1) {
    const queried = await queries();
    const timed = await page.evaluate(() => window.__bench.keystrokes.length);
    for (const [index, key] of ['z', 'Backspace'].entries()) {
      await page.keyboard.press(key);
      await page.waitForFunction((count) => window.__bench.keystrokes.length >= count, timed + index + 1);
    }
    await page.waitForTimeout(400);
    if ((await queries()) === queried) {
      round += 1;
    } else {
      // The list was read again from its first page: shown again as long as before.
      await page.evaluate((count) => window.__bench.keystrokes.splice(count), timed);
      await page.waitForFunction(() => document.querySelector('[aria-busy="true"]') === null);
      await loadRows(page, rows);
      await page.locator('.search-box-input').focus();
    }
  }
  if (trace) await browser.stopTracing();
  keys.push(...(await page.evaluate(() => window.__bench.keystrokes)));
  // A machine too slow to paint a key within the search delay keeps none.
  if (keys.length !== 2 * rounds) console.error(`${rows} rows: ${keys.length / 2} of ${rounds} keystroke rounds kept`);
  step(`typed ${JSON.stringify(keys.map((x) => Math.round(x)))}`);
  // The next pages after `rows`: each round one page more.
  const loadMore = [];
  if (trace) await browser.startTracing(page, { path: `${trace}-${rows}-more.json`, categories });
  // A script profile of the same pages, for the tools that read .cpuprofile files.
  const profile = process.env.KORVANE_BENCH_PROFILE;
  const cdp = profile ? await page.context().newCDPSession(page) : null;
  if (cdp) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
    await cdp.send('Profiler.start');
  }
  for (let round = 0; round < 3; round += 1) loadMore.push(await page.evaluate(() => window.__bench.loadMore()));
  if (trace) await browser.stopTracing();
  if (cdp) writeFileSync(`${profile}-${rows}-more.cpuprofile`, JSON.stringify((await cdp.send('Profiler.stop')).profile));
  const result = {
    rows,
    select: median(select),
    range: median(range),
    keystroke: median(keys),
    watcher: median(watcher),
    scrollMedian: median(frames),
    scrollOver50: frames.filter((frame) => frame > 50).length,
    frames: frames.length,
    loadMore: median(loadMore.map((m) => m.total)),
    loadMoreBackEnd: median(loadMore.map((m) => m.backEnd)),
  };
  step(`next pages ${JSON.stringify(loadMore.map((m) => [Math.round(m.total), Math.round(m.backEnd)]))}`);
  await page.close();
  return result;
}

// The back end's answer to a deep page, timed in the page through the command.
async function measureDeepPages(browser, harness) {
  const opened = await openPage(browser, harness);
  const { page } = opened;
  await page.locator('[data-item-id]').first().waitFor();
  return page.evaluate(async () => {
    const invoke = window.__KORVANE__.invoke;
    const top = await invoke('query_items', { input: { query: '', scope: { kind: 'all' }, sort: { field: 'name', direction: 'asc' }, cursor: null, limit: 100 } });
    const folderId = top.items[0].id;
    const tag = await invoke('create_tag', { input: { name: 'banc', color: '#3b82f6', icon: 'tag' } });
    const folder = await invoke('create_virtual_folder', { input: { name: 'Banc', parentId: null, color: '#22c55e', isPinned: false } });
    // A third of the files in the tag, a tenth in the virtual folder, a few favourites.
    // The scan numbers the files in one run; paging through them is what is measured, not set-up.
    const edge = async (direction) => {
      const answer = await invoke('query_items', { input: { query: '', scope: { kind: 'directory', folderId }, sort: { field: 'addedAt', direction }, cursor: null, limit: 200 } });
      return { ids: answer.items.map((item) => item.id), total: answer.total };
    };
    const low = await edge('asc');
    const high = await edge('desc');
    const first = Math.min(...low.ids, ...high.ids);
    const last = Math.max(...low.ids, ...high.ids);
    if (last - first + 1 !== low.total) throw new Error('the files are not numbered in one run');
    const ids = Array.from({ length: low.total }, (_, i) => first + i);
    const chunk = (list, size) => Array.from({ length: Math.ceil(list.length / size) }, (_, i) => list.slice(i * size, (i + 1) * size));
    for (const part of chunk(ids.filter((_, i) => i % 3 === 0), 5000))
      await invoke('assign_tags', { input: { itemIds: part, tagIds: [tag.id] } });
    for (const part of chunk(ids.filter((_, i) => i % 10 === 0), 5000))
      await invoke('assign_items_to_virtual_folder', { input: { itemIds: part, folderId: folder.id } });
    for (const part of chunk(ids.filter((_, i) => i % 40 === 0), 5000))
      await invoke('set_items_favorite', { input: { itemIds: part, favorite: true } });

    const scopes = [
      ['all', { kind: 'all' }], ['untagged', { kind: 'untagged' }], ['favorites', { kind: 'favorites' }],
      ['missing', { kind: 'missing' }], ['tag', { kind: 'tag', tagId: tag.id }],
      ['folder', { kind: 'folder', folderId: folder.id }], ['directory', { kind: 'directory', folderId }],
      ['recent', { kind: 'smart', smartId: 'recent' }], ['pdf', { kind: 'smart', smartId: 'pdf' }],
      ['large', { kind: 'smart', smartId: 'large' }], ['modifiedRecent', { kind: 'smart', smartId: 'modifiedRecent' }],
    ];
    const sorts = [];
    for (const field of ['name', 'addedAt', 'modifiedAt', 'size'])
      for (const direction of ['asc', 'desc']) sorts.push({ field, direction });
    const figures = [];
    for (const [name, scope] of scopes) {
      for (const sort of sorts) {
        for (const offset of [1900, 9000, 30000]) {
          const input = { query: '', scope, sort, cursor: String(offset), limit: 100 };
          const times = [];
          let total = 0;
          for (let round = 0; round < 5; round += 1) {
            const start = performance.now();
            const answer = await invoke('query_items', { input });
            times.push(performance.now() - start);
            total = answer.total;
          }
          times.sort((a, b) => a - b);
          figures.push({ scope: name, sort: `${sort.field}_${sort.direction}`, offset, total, median: times[2], max: times[4] });
        }
      }
    }
    return figures;
  });
}

const scratch = mkdtempSync(join(tmpdir(), 'korvane-bench-list-'));
const library = join(scratch, 'Bibliothèque');
mkdirSync(library);
const harness = await startHarness(binary);
const browser = await launchBrowser();
try {
  let started = Date.now();
  writeLibrary(library);
  console.log(`${itemCount} files written in ${((Date.now() - started) / 1000).toFixed(1)} s`);

  const first = await openPage(browser, harness);
  await first.page.locator('[data-screen="welcome"]').waitFor();
  await answerDialogs(harness, [library]);
  started = Date.now();
  await first.page.getByRole('button', { name: 'Ajouter un dossier' }).click();
  const scan = first.page.getByRole('dialog');
  await scan.getByText('Analyse terminée').waitFor({ timeout: 600_000 });
  console.log(`scanned in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  await scan.getByRole('button', { name: 'Fermer' }).first().click();
  await first.page.evaluate(() => window.__KORVANE__.invoke('update_settings', { input: { indexing: { rescanOnStartup: false } } }));
  await first.page.close();

  const lists = [];
  for (const rows of sizes) lists.push(await measureList(browser, harness, rows));
  console.log('\n| rows | select | shift-click 50 rows | keystroke | watcher event | scroll median frame (> 50 ms) | Charger la suite (back end) |');
  console.log('|---:|---:|---:|---:|---:|---:|---:|');
  for (const r of lists)
    console.log(`| ${r.rows} | ${ms(r.select)} | ${ms(r.range)} | ${ms(r.keystroke)} | ${ms(r.watcher)} | ${ms(r.scrollMedian)} (${r.scrollOver50}/${r.frames}) | ${ms(r.loadMore)} (${ms(r.loadMoreBackEnd)}) |`);

  if (process.env.KORVANE_BENCH_DEEP !== '0') {
    const deep = await measureDeepPages(browser, harness);
    const worst = new Map();
    for (const f of deep) {
      const key = `${f.scope} @${f.offset}`;
      if (!worst.has(key) || worst.get(key).median < f.median) worst.set(key, f);
    }
    console.log('\n| scope @ offset | slowest sort | total | median | max |');
    console.log('|---|---|---:|---:|---:|');
    for (const [key, f] of worst) console.log(`| ${key} | ${f.sort} | ${f.total} | ${ms(f.median)} | ${ms(f.max)} |`);
    if (process.env.KORVANE_BENCH_VERBOSE) for (const f of deep) console.log(JSON.stringify(f));
  }
} finally {
  await browser.close();
  await harness.stop();
  rmSync(scratch, { recursive: true, force: true });
}
