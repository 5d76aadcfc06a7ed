// Starts korvane-harness on a free port with a private data folder and hands
// back its address and token. Shared by the browser tests.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import http from 'node:http';

// `fdLimit` caps the harness's descriptors; `env` adds to its environment.
export async function startHarness(binary, { fdLimit, env = {} } = {}) {
  const dataHome = mkdtempSync(join(tmpdir(), 'korvane-e2e-'));
  const [file, args] = fdLimit
    ? ['/bin/sh', ['-c', `ulimit -n ${Number(fdLimit)} && exec "$0"`, binary]]
    : [binary, []];
  const child = spawn(file, args, {
    env: { ...process.env, XDG_DATA_HOME: dataHome, ...env },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const firstLine = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`harness exited early with ${code}`)));
  });
  const match = /^korvane-harness listening on (http:\/\/127\.0\.0\.1:(\d+)) token ([0-9a-f]{32})$/.exec(firstLine);
  if (!match) throw new Error(`unexpected first line: ${firstLine}`);
  const [, origin, port, token] = match;
  return {
    origin,
    pid: child.pid,
    port: Number(port),
    token,
    dataHome,
    async stop() {
      const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
      child.kill('SIGTERM');
      const result = await exited;
      rmSync(dataHome, { recursive: true, force: true });
      return result;
    },
  };
}

// A raw HTTP request, so that tests can send any Host and Origin.
export function request(harness, { method = 'GET', path = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port: harness.port, method, path, headers, setHost: !('Host' in headers) },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => (text += chunk));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
      },
    );
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

export function authorised(harness, extra = {}) {
  return { Authorization: `Bearer ${harness.token}`, ...extra };
}
