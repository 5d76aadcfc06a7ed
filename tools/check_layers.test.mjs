// The layering check on small trees of its own: what it must refuse and what
// it must let through (the socket's and the bus's connections, comments).
//
// usage: node --test tools/check_layers.test.mjs

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';

import { breaches } from './check_layers.mjs';

/** The breaches found in a tree holding just the given files. */
function breachesOf(files) {
  const dir = mkdtempSync(join(tmpdir(), 'check-layers-'));
  try {
    for (const [name, text] of Object.entries(files)) {
      mkdirSync(dirname(join(dir, name)), { recursive: true });
      writeFileSync(join(dir, name), text);
    }
    return breaches(dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('includes follow the order', () => {
  const cases = [
    ['app/a.h', '#include "db/migrations.h"\n', false],
    ['app/a.h', '#include "app/b.h"\n', false],
    ['main.cpp', '#include "harness/door.h"\n#include "core/result.h"\n', false],
    ['db/a.h', '#include <string>\n#include "records/settings.h"\n', false],
    ['db/a.h', '#include "app/state.h"\n', true],
    ['watcher/a.h', '  #  include "commands/app_handle.h"\n', true],
    ['core/a.h', '#include "platform/fs.h"\n', true],
    ['auth/a.h', '#include "watcher/scan.h"\n', true],
    ['ipc/a.h', '#include "main.cpp"\n', true],
    ['ipc/a.h', '#include "tests/support/fixtures.h"\n', true],
    ['widgets/a.h', '', true],
    ['other.cpp', '', true],
  ];
  for (const [name, text, breaks] of cases) {
    assert.equal(breachesOf({ [name]: text }).length > 0, breaks, `${name}: ${text}`);
  }
});

test('only db/ speaks SQL or holds a connection', () => {
  const cases = [
    ['commands/a.cpp', '#include <sqlite3.h>\n', true],
    ['backup/a.cpp', 'int rc = sqlite3_backup_step(b, -1);\n', true],
    ['backup/a.cpp', 'return code == SQLITE_BUSY;\n', true],
    ['files/a.h', 'Status f(db::Connection& c);\n', true],
    ['files/a.h', 'Status f(Connection& c);\n', true],
    ['watcher/a.cpp', 'auto t = KV_TRY(db::Transaction::begin(c));\n', true],
    ['app/a.h', 'auto s = ReadTransaction::begin(*guard);\n', true],
    ['auth/a.cpp', 'return db.connection;\n', true],
    ['auth/a.cpp', 'return guard->connection;\n', true],
    ['commands/a.cpp', 'KV_CHECK(library.exec(kSweep));\n', true],
    ['files/a.cpp', 'constexpr const char* kMark = "UPDATE items SET missing = 1 WHERE id = ?";\n', true],
    ['files/a.cpp', 'auto q = R"sql(\n  DELETE FROM items\n)sql";\n', true],
    ['commands/a.cpp', 'run("REINDEX; ANALYZE;");\n', true],
    ['backup/a.cpp', 'const char* k = "PRAGMA journal_mode";\n', true],
    ['auth/a.cpp', 'f("BEGIN IMMEDIATE"); f("COMMIT;");\n', true],
    ['auth/a.cpp', 'f("ROLLBACK");\n', true],
    ['auth/a.cpp', 'f("BEGIN the scan"); f("END"); f("RELEASE"); f("Analyze");\n', false],
    ['db/a.cpp', '#include <sqlite3.h>\nStatus f(Connection& c) { return c.exec("SELECT 1"); }\n', false],
    ['platform/a.cpp', 'struct Bus { GDBusConnection* connection; };\nuse(bus.connection);\n', false],
    ['harness/a.cpp', 'GSocketConnection* connection = accept();\nsend("Connection: close");\n', false],
    ['commands/a.cpp', '// Runs in one Transaction on the db::Connection.\nint n = 1\'000; char q = \'"\';\n', false],
    ['commands/a.cpp', '/* sqlite3 */ auto m = "Sélectionnez un dossier"; auto s = "SELECTED";\n', false],
    ['commands/a.cpp', 'return db::queries::get_settings(library);\n', false],
  ];
  for (const [name, text, breaks] of cases) {
    assert.equal(breachesOf({ [name]: text }).length > 0, breaks, `${name}: ${text}`);
  }
});

test('a breach names its file and line', () => {
  const found = breachesOf({ 'db/scan_batch.h': '#pragma once\n\n#include "app/state.h"\n' });
  assert.deepEqual(found, ['src/db/scan_batch.h:3: db/ includes app/state.h, a folder above it']);
});
