import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { KorvaneShell } from './korvane-shell';
import { fileDialogs } from './fileDialogs';
import { invokeCommand, ipcClient } from './ipcClient';
import { KorvaneError } from './errors';
import { isInsideShell } from './shell';

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

// A shell double that records every call as the wire would carry it and answers
// from a script; the real shells are exercised by the browser tests.
function installShell(answer: (call: Call) => unknown): Call[] {
  const calls: Call[] = [];
  const shell: KorvaneShell = {
    invoke: async (cmd, args) => {
      const call = JSON.parse(JSON.stringify({ cmd, args })) as Call;
      calls.push(call);
      return answer(call);
    },
    listen: async () => () => {},
  };
  (globalThis as { window?: unknown }).window = { __KORVANE__: shell };
  return calls;
}

describe('command client', () => {
  afterEach(() => {
    delete (globalThis as { window?: unknown }).window;
  });

  it('sends no argument for a command without input, and the record under `input` otherwise', async () => {
    const calls = installShell(() => null);
    await ipcClient.initializeApp();
    await ipcClient.unlockApp({ password: 'secret' });
    await ipcClient.getItem({ itemId: 7 });
    expect(calls).toEqual([
      { cmd: 'initialize_app', args: {} },
      { cmd: 'unlock_app', args: { input: { password: 'secret' } } },
      { cmd: 'get_item', args: { input: { itemId: 7 } } },
    ]);
  });

  it('has one method per back-end command, named in camelCase, sending that command', async () => {
    const commands = [
      'initialize_app', 'unlock_app', 'set_app_password', 'remove_app_password', 'lock_app',
      'get_settings', 'update_settings', 'list_tags', 'create_tag', 'update_tag', 'delete_tag',
      'list_virtual_folders', 'create_virtual_folder', 'update_virtual_folder', 'delete_virtual_folder',
      'assign_items_to_virtual_folder', 'add_files', 'add_folder', 'cancel_scan', 'query_items',
      'get_item', 'get_library_stats', 'assign_tags', 'remove_tags', 'set_items_favorite',
      'remove_items_from_library', 'open_item', 'reveal_item', 'copy_path_payload', 'refresh_items',
      'relink_item', 'get_item_visuals', 'preview_organization', 'execute_organization',
      'list_watch_roots', 'add_watch_root', 'remove_watch_root', 'rescan_roots', 'create_backup',
      'restore_backup', 'recover_library', 'get_indexer_status', 'rebuild_index', 'open_data_directory', 'open_repository',
      'get_library_work_progress',
    ];
    const toSnake = (name: string) => name.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
    const calls = installShell(() => null);
    for (const method of Object.values(ipcClient) as Array<(input: unknown) => Promise<unknown>>) {
      await method({});
    }
    expect(Object.keys(ipcClient).map(toSnake)).toEqual(commands);
    expect(calls.map((call) => call.cmd)).toEqual(commands);
  });

  it('rethrows an AppError rejection as KorvaneError with the record unchanged', async () => {
    const appError = {
      code: 'authenticationRequired',
      context: null,
      internalCause: null,
      message: 'Déverrouille Korvane pour accéder à la bibliothèque.',
      recoverable: true,
    };
    installShell(() => Promise.reject(appError));
    const failure = await ipcClient.listTags().catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(KorvaneError);
    expect((failure as KorvaneError).details).toEqual(appError);
  });

  it('fails with an unknown KorvaneError outside the shell', async () => {
    expect(isInsideShell()).toBe(false);
    const failure = await invokeCommand('list_tags').catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(KorvaneError);
    expect((failure as KorvaneError).details.code).toBe('unknown');
  });
});

describe('file dialogs', () => {
  beforeEach(() => {
    delete (globalThis as { window?: unknown }).window;
  });

  it.each<[string, unknown, string[]]>([
    ['cancelled', null, []],
    ['one path', '/home/a.txt', ['/home/a.txt']],
    ['several paths', ['/a', '/b'], ['/a', '/b']],
  ])('chooseFiles %s', async (_name, answer, expected) => {
    const calls = installShell(() => answer);
    expect(await fileDialogs.chooseFiles({ title: 'Ajouter des fichiers' })).toEqual(expected);
    expect(calls[0]).toEqual({
      cmd: 'plugin:dialog|open',
      args: { options: { title: 'Ajouter des fichiers', multiple: true, directory: false } },
    });
  });

  it('passes the default path and filters of the save dialog only when given', async () => {
    const calls = installShell(() => null);
    await fileDialogs.chooseBackupDestination({ title: 'Sauvegarde' });
    await fileDialogs.chooseBackupDestination({
      title: 'Sauvegarde',
      defaultPath: 'Korvane.korvane-backup',
      filters: [{ name: 'Sauvegarde Korvane', extensions: ['korvane-backup'] }],
    });
    expect(calls.map((call) => call.args)).toEqual([
      { options: { title: 'Sauvegarde' } },
      {
        options: {
          title: 'Sauvegarde',
          defaultPath: 'Korvane.korvane-backup',
          filters: [{ name: 'Sauvegarde Korvane', extensions: ['korvane-backup'] }],
        },
      },
    ]);
  });
});
