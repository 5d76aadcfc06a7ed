// The real front end in Debian's Chromium against the real back end behind
// korvane-harness, plus the harness's own door rules over raw HTTP.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser } from './page.mjs';
import { startHarness, request, authorised } from './harness.mjs';

const binary = process.env.KORVANE_HARNESS;
if (!binary) throw new Error('KORVANE_HARNESS must name the korvane-harness binary');

let harness;
before(async () => {
  harness = await startHarness(binary);
});
after(async () => {
  const { code } = await harness.stop();
  assert.equal(code, 0, 'the harness stops cleanly on SIGTERM');
});

test('requests without the token or from elsewhere are refused', async () => {
  const cases = [
    { name: 'no token', headers: {} },
    { name: 'wrong token', headers: { Authorization: 'Bearer ' + '0'.repeat(32) } },
    { name: 'foreign host', headers: authorised(harness, { Host: 'evil.example:80' }) },
    { name: 'foreign origin', headers: authorised(harness, { Origin: 'http://evil.example' }) },
    { name: 'localhost alias', headers: authorised(harness, { Host: `localhost:${harness.port}` }) },
  ];
  for (const c of cases) {
    const res = await request(harness, { method: 'POST', path: '/invoke/get_indexer_status', headers: c.headers, body: '{}' });
    assert.equal(res.status, 403, c.name);
  }
});

test('a command round trip answers JSON, failures answer 400 with the error', async () => {
  const ok = await request(harness, { method: 'POST', path: '/invoke/get_indexer_status', headers: authorised(harness), body: '{}' });
  assert.equal(ok.status, 200);
  assert.equal(JSON.parse(ok.text).state, 'idle');

  const refused = await request(harness, { method: 'POST', path: '/invoke/list_tags', headers: authorised(harness), body: '{}' });
  assert.equal(refused.status, 400);
  assert.equal(JSON.parse(refused.text).code, 'appNotInitialized');

  const unknown = await request(harness, { method: 'POST', path: '/invoke/no_such_command', headers: authorised(harness), body: '{}' });
  assert.equal(unknown.status, 400);
  assert.equal(typeof JSON.parse(unknown.text), 'string');
});

// The answer to a request whose headers promise more body than is sent.
function headersOnly(harness, { path, headers }) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(harness.port, '127.0.0.1');
    let text = '';
    socket.setEncoding('latin1');
    socket.on('data', (chunk) => (text += chunk));
    socket.on('end', () => resolve(text));
    socket.on('error', reject);
    const lines = [`POST ${path} HTTP/1.1`, `Host: 127.0.0.1:${harness.port}`];
    for (const [name, value] of Object.entries(headers)) lines.push(`${name}: ${value}`);
    socket.write(lines.join('\r\n') + '\r\n\r\n');
  });
}

function residentKiB(pid) {
  return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

test('a refused or oversized request is answered from its headers, its body never read', { timeout: 60000 }, async () => {
  const gib = String(1024 ** 3);
  const cases = [
    { name: 'no token', headers: { 'Content-Length': gib }, status: 403 },
    { name: 'foreign origin', headers: authorised(harness, { Origin: 'http://evil.example', 'Content-Length': gib }), status: 403 },
    { name: 'over 64 MiB', headers: authorised(harness, { 'Content-Length': String(64 * 1024 * 1024 + 1) }), status: 413 },
  ];
  for (const c of cases) {
    const answer = await headersOnly(harness, { path: '/invoke/get_indexer_status', headers: c.headers });
    assert.match(answer, new RegExp(`^HTTP/1\\.1 ${c.status} `), c.name);
  }
  // A body of undeclared length is counted as it comes.
  const chunked = await request(harness, {
    method: 'POST', path: '/invoke/get_indexer_status', headers: authorised(harness), body: 'x'.repeat(64 * 1024 * 1024 + 1),
  });
  assert.equal(chunked.status, 413);
  const ok = await request(harness, { method: 'POST', path: '/invoke/get_indexer_status', headers: authorised(harness), body: '{}' });
  assert.equal(ok.status, 200, 'the door still serves');
});

test('an event stream that is not read is dropped and its backlog let go', { timeout: 60000 }, async () => {
  const stalled = net.connect(harness.port, '127.0.0.1');
  await new Promise((resolve) => stalled.once('connect', resolve));
  stalled.write(`GET /events HTTP/1.1\r\nHost: 127.0.0.1:${harness.port}\r\nAuthorization: Bearer ${harness.token}\r\n\r\n`);
  stalled.pause();
  const ended = new Promise((resolve) => stalled.once('close', resolve));
  const before = residentKiB(harness.pid);
  // 200 events of 1 MiB each; the stream may keep 16 MiB of them.
  const payload = JSON.stringify({ paths: ['x'.repeat(1024 * 1024)] });
  for (let i = 0; i < 100; i++) {
    const res = await request(harness, { method: 'POST', path: '/__harness/drop', headers: authorised(harness), body: payload });
    assert.equal(res.status, 200);
  }
  const grown = residentKiB(harness.pid) - before;
  assert.ok(grown < 128 * 1024, `resident memory grew by ${grown} KiB`);
  let received = 0;
  stalled.on('data', (chunk) => (received += chunk.length));
  stalled.resume();
  await ended;
  assert.ok(received < 64 * 1024 * 1024, `the stream was not cut: ${received} bytes`);
});

test('running out of descriptors only delays accepting', { timeout: 60000 }, async () => {
  const small = await startHarness(binary, { fdLimit: 64, env: { KORVANE_HARNESS_IDLE_SECONDS: '1' } });
  const idle = [];
  try {
    for (let i = 0; i < 100; i++) {
      const socket = net.connect(small.port, '127.0.0.1');
      socket.on('error', () => {});
      idle.push(socket);
    }
    await new Promise((resolve) => setTimeout(resolve, 300));
    // The idle connections are still open on this side; the harness closes
    // them after a second and then takes the call from its backlog.
    const res = await request(small, { method: 'POST', path: '/invoke/get_indexer_status', headers: authorised(small), body: '{}' });
    assert.equal(res.status, 200);
    for (const socket of idle) socket.destroy();
    const again = await request(small, { method: 'POST', path: '/invoke/get_indexer_status', headers: authorised(small), body: '{}' });
    assert.equal(again.status, 200);
  } finally {
    for (const socket of idle) socket.destroy();
    await small.stop();
  }
});

function descriptors(pid) {
  return readdirSync(`/proc/${pid}/fd`).length;
}

// Waits for the harness's descriptors to come back to `count`; the bound
// only turns a leak into a failure.
async function descriptorsBackTo(server, count, boundMs = 5000) {
  const end = Date.now() + boundMs;
  // At most `count`: a descriptor the back end held only for a moment when
  // `count` was taken may be gone by now; more would be a leak.
  while (descriptors(server.pid) > count && Date.now() < end) await new Promise((resolve) => setTimeout(resolve, 20));
  return descriptors(server.pid);
}

// One request on a connection of its own, kept open by HTTP/1.1's default;
// the client hangs up once the whole answer is in, unless the door closed first.
function oneConnectionRequest(server, path) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(server.port, '127.0.0.1');
    let text = '';
    const done = () => {
      socket.destroy();
      resolve(text.slice(9, 12));
    };
    socket.setEncoding('latin1');
    socket.on('data', (chunk) => {
      text += chunk;
      const end = text.indexOf('\r\n\r\n');
      const length = /content-length: (\d+)/i.exec(text);
      if (end >= 0 && length && text.length >= end + 4 + Number(length[1])) done();
    });
    socket.on('close', done);
    socket.on('error', reject);
    socket.write(`POST ${path} HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nAuthorization: Bearer ${server.token}\r\n`
      + 'Content-Length: 2\r\n\r\n{}');
  });
}

test('100,000 one-connection requests leave the descriptors where they were, under ulimit -n 1024', { timeout: 900000 }, async () => {
  const small = await startHarness(binary, { fdLimit: 1024 });
  try {
    assert.equal(await oneConnectionRequest(small, '/invoke/get_indexer_status'), '200');
    const start = descriptors(small.pid);
    for (let i = 0; i < 100000; i++) {
      const status = await oneConnectionRequest(small, '/invoke/get_indexer_status');
      if (status !== '200') assert.fail(`request ${i} answered ${JSON.stringify(status)}`);
    }
    assert.ok((await descriptorsBackTo(small, start)) <= start);
  } finally {
    await small.stop();
  }
});

// One command over `agent`'s kept connections: its status and its JSON answer.
function keptCall(harness, agent, command, input) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify(input === undefined ? {} : { input });
    const req = http.request({
      host: '127.0.0.1', port: harness.port, method: 'POST', path: `/invoke/${command}`, agent, timeout: 10000,
      headers: authorised(harness, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) }),
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => (text += chunk));
      res.on('end', () => {
        try {
          resolve({ status: res.statusCode, value: JSON.parse(text) });
        } catch {
          resolve({ status: res.statusCode, value: text });
        }
      });
    });
    req.on('timeout', () => req.destroy(new Error(`${command} was never answered`)));
    req.on('error', reject);
    req.end(body);
  });
}

test('a closed connection is closed by the door at once, and a kept one never stalls', { timeout: 60000 }, async () => {
  const quick = await startHarness(binary, { env: { KORVANE_HARNESS_IDLE_SECONDS: '1' } });
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const call = (command, input) => keptCall(quick, agent, command, input);
  try {
    assert.equal((await call('get_indexer_status')).status, 200);
    const start = descriptors(quick.pid);
    // The client keeps its connection for the next request, past the door's idle time.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal((await call('get_indexer_status')).status, 200);

    // Connections the client closes: event streams between events, requests
    // cut off in their headers, connections that never sent a byte.
    const open = [];
    for (let i = 0; i < 20; i++) {
      const stream = net.connect(quick.port, '127.0.0.1');
      stream.write(`GET /events HTTP/1.1\r\nHost: 127.0.0.1:${quick.port}\r\nAuthorization: Bearer ${quick.token}\r\n\r\n`);
      await new Promise((resolve) => stream.once('data', resolve));
      const cut = net.connect(quick.port, '127.0.0.1');
      cut.write(`POST /invoke/get_indexer_status HTTP/1.1\r\nHost: 127.0.0.1:${quick.port}\r\n`);
      open.push(stream, cut, net.connect(quick.port, '127.0.0.1'));
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
    for (const socket of open) socket.destroy();
    assert.ok((await descriptorsBackTo(quick, start, 800)) <= start, 'closed within the door’s idle time');
  } finally {
    agent.destroy();
    await quick.stop();
  }
});

// The traffic of a tour of the interface: bursts of calls on the page's few
// kept connections, an event stream open throughout, pauses longer than the
// door's idle time, several language switches, then a tag created.
test('a tour’s traffic on kept connections is answered in full', { timeout: 120000 }, async () => {
  const quick = await startHarness(binary, { env: { KORVANE_HARNESS_IDLE_SECONDS: '1' } });
  const agent = new http.Agent({ keepAlive: true, maxSockets: 6 });
  const call = async (command, input) => {
    const { status, value } = await keptCall(quick, agent, command, input);
    if (status !== 200) throw new Error(`${command}: ${JSON.stringify(value)}`);
    return value;
  };
  const events = net.connect(quick.port, '127.0.0.1');
  try {
    events.write(`GET /events HTTP/1.1\r\nHost: 127.0.0.1:${quick.port}\r\nAuthorization: Bearer ${quick.token}\r\n\r\n`);
    await new Promise((resolve) => events.once('data', resolve));
    const page = { query: '', scope: { kind: 'all' }, sort: { field: 'name', direction: 'asc' }, limit: 100 };
    const refresh = () => Promise.all([call('list_tags'), call('get_library_stats'), call('query_items', page),
      call('list_virtual_folders')]);
    await call('initialize_app');
    await refresh();
    for (let step = 0; step < 12; step++) {
      const language = step % 2 === 0 ? 'en' : 'fr';
      const [settings] = await Promise.all([call('update_settings', { language }), call('get_indexer_status'),
        refresh()]);
      assert.equal(settings.language, language);
      if (step % 4 === 3) await new Promise((resolve) => setTimeout(resolve, 1300));
    }
    const tag = await call('create_tag', { name: 'Après la visite', color: '#2563eb', icon: null });
    const [tags] = await refresh();
    assert.ok(tags.some((t) => t.id === tag.id));
  } finally {
    events.destroy();
    agent.destroy();
    await quick.stop();
  }
});

test('events reach an open stream in order', async () => {
  const received = await new Promise((resolve, reject) => {
    const req = http.get(
      { host: '127.0.0.1', port: harness.port, path: '/events', headers: authorised(harness) },
      (res) => {
        assert.equal(res.statusCode, 200);
        let text = '';
        res.setEncoding('utf8');
        res.on('data', async (chunk) => {
          text += chunk;
          if (text.startsWith(': connected') && !text.includes('event:')) {
            await request(harness, {
              method: 'POST',
              path: '/__harness/drop',
              headers: authorised(harness),
              body: JSON.stringify({ paths: ['/tmp/a b#c.txt'], position: { x: 1, y: 2 } }),
            });
          }
          if (text.includes('event: shell://drag-drop')) {
            req.destroy();
            resolve(text);
          }
        });
      },
    );
    req.on('error', (error) => (error.code === 'ECONNRESET' ? null : reject(error)));
  });
  const enter = received.indexOf('event: shell://drag-enter');
  const drop = received.indexOf('event: shell://drag-drop');
  assert.ok(enter >= 0 && drop > enter, received);
  assert.ok(received.includes('data: {"paths":["/tmp/a b#c.txt"]'));
});

test('the page loads under its policy, the bridge answers and events arrive', async () => {
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    const problems = [];
    page.on('console', (message) => {
      if (message.type() === 'error') problems.push(message.text());
    });
    page.on('pageerror', (error) => problems.push(String(error)));
    await page.addInitScript(() => {
      window.__cspViolations = [];
      document.addEventListener('securitypolicyviolation', (event) => {
        window.__cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
      });
    });
    const response = await page.goto(`${harness.origin}/?token=${harness.token}`);
    assert.equal(response.status(), 200);
    assert.match(response.headers()['content-security-policy'], /connect-src ipc: http:\/\/127\.0\.0\.1:\d+/);

    const status = await page.evaluate(() => window.__KORVANE__.invoke('get_indexer_status', {}));
    assert.equal(status.state, 'idle');
    const failure = await page.evaluate(() =>
      window.__KORVANE__.invoke('delete_tag', {}).then(() => null, (value) => value));
    assert.equal(typeof failure, 'string', 'a refusal of the shell reaches the page as a string');

    const dropped = page.evaluate(
      () => new Promise((resolve) => {
        window.__KORVANE__.listen('shell://drag-drop', resolve);
      }));
    await page.waitForFunction(() => true);
    // The stream is open once listen resolved; give it the drop.
    await page.evaluate(() => window.__KORVANE__.listen('shell://drag-enter', () => {}));
    await request(harness, {
      method: 'POST', path: '/__harness/drop', headers: authorised(harness),
      body: JSON.stringify({ paths: ['/tmp/x.txt'] }),
    });
    assert.deepEqual(await dropped, { paths: ['/tmp/x.txt'] });

    const maximised = await page.evaluate(async () => {
      await window.__KORVANE__.invoke('plugin:window|toggle_maximize', { label: 'main' });
      return window.__KORVANE__.invoke('plugin:window|is_maximized', { label: 'main' });
    });
    assert.equal(maximised, true);
    const refusedOp = await page.evaluate(() =>
      window.__KORVANE__.invoke('plugin:window|set_title', { label: 'main' }).then(() => null, (v) => v));
    assert.equal(typeof refusedOp, 'string');

    const violations = await page.evaluate(() => window.__cspViolations);
    assert.deepEqual(violations, []);
    // Refused invocations show up as failed loads; anything else is a fault.
    assert.deepEqual(problems.filter((p) => !p.includes('status of 400')), []);
  } finally {
    await browser.close();
  }
});

test('a folder added from the page is scanned and its events reach the page', async () => {
  const folder = mkdtempSync(join(tmpdir(), 'korvane-e2e-scan-'));
  writeFileSync(join(folder, 'notes.txt'), 'first\n');
  writeFileSync(join(folder, 'plan.md'), '# second\n');
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(String(error)));
    await page.goto(`${harness.origin}/?token=${harness.token}`);

    // The root answered its own initialize_app with the library screen: the
    // page of the test before used up the first run.
    await page.locator('[data-screen="library"]').waitFor();

    // The bundle keeps its modules to itself, so the page side listens the
    // way the bridge does: through the shell's listen, one name at a time.
    const { status, started } = await page.evaluate(async (path) => {
      const shell = window.__KORVANE__;
      window.scanEvents = [];
      for (const name of ['korvane://scan-progress', 'korvane://scan-completed']) {
        await shell.listen(name, (payload) => window.scanEvents.push({ name, payload }));
      }
      const status = await shell.invoke('initialize_app', {});
      const started = await shell.invoke('add_folder', {
        input: { path, recursive: true, includeHiddenFiles: false, includeSystemFiles: false, followReparsePoints: false },
      });
      return { status, started };
    }, folder);
    // Waits for the event, not for a time; the wait's own bound only turns a
    // lost event into a failure instead of a hang.
    await page.waitForFunction((id) => window.scanEvents.some(
      (e) => e.name === 'korvane://scan-completed' && e.payload.summary.scanId === id), started.scanId);
    const { received, root, inside } = await page.evaluate(async (path) => {
      const list = (scope) => window.__KORVANE__.invoke('query_items', {
        input: { query: '', scope, sort: { field: 'name', direction: 'asc' }, limit: 10 },
      });
      // The top level holds the root's folder item; its files sit inside it.
      const top = await list({ kind: 'all' });
      const root = top.items.find((item) => item.displayPath === path);
      const inside = root ? await list({ kind: 'directory', folderId: root.id }) : null;
      return { received: window.scanEvents, root, inside };
    }, folder);

    assert.equal(status.isLocked, false);
    assert.equal(status.isFirstRun, false, 'the page had opened the library already');
    assert.equal(await page.evaluate(() => document.documentElement.lang), status.settings.language);

    assert.ok(received.every((e) => (e.payload.summary ?? e.payload).scanId === started.scanId), 'one scan only');
    const completions = received.filter((e) => e.name === 'korvane://scan-completed');
    assert.equal(completions.length, 1);
    assert.equal(received.at(-1), completions[0], 'the summary comes after every progress event');
    const progress = received.slice(0, -1).map((e) => e.payload);
    assert.deepEqual(progress[0], {
      scanId: started.scanId, phase: 'discovering', discovered: 0, processed: 0, added: 0, duplicates: 0,
      ignored: 0, errors: 0, currentDisplayName: null, canCancel: true,
    });
    const order = ['discovering', 'indexing', 'finalizing', 'completed'];
    const ranks = progress.map((p) => order.indexOf(p.phase));
    assert.deepEqual(ranks, [...ranks].sort((a, b) => a - b), `phases in order: ${progress.map((p) => p.phase)}`);
    assert.equal(progress.at(-1).phase, 'completed');

    // The folder's own entry comes first, then its two files.
    assert.deepEqual(completions[0].payload, {
      summary: {
        scanId: started.scanId, discovered: 3, processed: 3, added: 3, duplicates: 0, ignored: 0, errors: 0,
        cancelled: false, issues: [],
      },
    });
    assert.equal(root?.itemKind, 'folder', 'the folder is listed at the top level');
    assert.deepEqual(inside.items.map((item) => [item.name, item.itemKind, item.parentPath]),
      [['notes.txt', 'file', folder], ['plan.md', 'file', folder]]);
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
    rmSync(folder, { recursive: true, force: true });
  }
});
