import type { ShellDialogFilter, ShellOpenDialogOptions, ShellSaveDialogOptions } from './korvane-shell';
import { invokeCommand } from './ipcClient';

export type DialogFilter = ShellDialogFilter;

export interface ChooseFilesOptions {
  title: string;
  filters?: DialogFilter[];
}

export interface ChooseDestinationOptions {
  title: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

// Optional members are sent only when given: the shell reads a present key as a request.
function openOptions(
  title: string,
  multiple: boolean,
  directory: boolean,
  filters?: DialogFilter[],
): ShellOpenDialogOptions {
  const options: ShellOpenDialogOptions = { title, multiple, directory };
  if (filters !== undefined) options.filters = filters;
  return options;
}

function firstPath(answer: unknown): string | null {
  if (typeof answer === 'string') return answer;
  if (Array.isArray(answer) && typeof answer[0] === 'string') return answer[0];
  return null;
}

export const fileDialogs = Object.freeze({
  /** Several files at once; an empty list when the user cancels. */
  async chooseFiles({ title, filters }: ChooseFilesOptions): Promise<string[]> {
    const answer = await invokeCommand<unknown>('plugin:dialog|open', {
      options: openOptions(title, true, false, filters),
    });
    if (typeof answer === 'string') return [answer];
    if (Array.isArray(answer)) return answer.filter((path): path is string => typeof path === 'string');
    return [];
  },

  async chooseFolder(title: string): Promise<string | null> {
    return firstPath(
      await invokeCommand<unknown>('plugin:dialog|open', { options: openOptions(title, false, true) }),
    );
  },

  async chooseBackup({ title, filters }: ChooseFilesOptions): Promise<string | null> {
    return firstPath(
      await invokeCommand<unknown>('plugin:dialog|open', {
        options: openOptions(title, false, false, filters),
      }),
    );
  },

  async chooseBackupDestination({ title, defaultPath, filters }: ChooseDestinationOptions): Promise<string | null> {
    const options: ShellSaveDialogOptions = { title };
    if (defaultPath !== undefined) options.defaultPath = defaultPath;
    if (filters !== undefined) options.filters = filters;
    const answer = await invokeCommand<unknown>('plugin:dialog|save', { options });
    return typeof answer === 'string' ? answer : null;
  },
});
