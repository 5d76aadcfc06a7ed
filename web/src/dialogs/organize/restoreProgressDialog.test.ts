import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import type { LibraryWorkProgress } from '../../bridge';
import { RestoreProgressDialog } from './RestoreProgressDialog';

const reading = (overrides: Partial<LibraryWorkProgress>): LibraryWorkProgress => ({
  work: 'restore',
  phase: 'copying',
  done: 0,
  total: 10000,
  ...overrides,
});

// The progress bar's opening tag and the polite status line's text.
const bar = (markup: string) => /<div[^>]*role="progressbar"[^>]*>/.exec(markup)?.[0] ?? '';
const status = (markup: string) => /<span[^>]*role="status"[^>]*>([^<]*)<\/span>/.exec(markup);

describe('the restore progress dialog', () => {
  it('names the restore and its phase, with a bar that announces no value before anything is done', () => {
    const before = renderToStaticMarkup(createElement(RestoreProgressDialog, { open: true, progress: null }));
    expect(before).toContain('Restauration de la sauvegarde…');
    expect(before).toContain('La bibliothèque actuelle reste en place jusqu’à la fin de la restauration.');
    expect(status(before)?.[1]).toBe('Préparation…');
    expect(bar(before)).not.toContain('aria-valuenow');
    expect(before).toContain('width:8%');

    const during = renderToStaticMarkup(
      createElement(RestoreProgressDialog, { open: true, progress: reading({ work: 'restore', phase: 'safetyCopy', done: 8000 }) }),
    );
    expect(status(during)?.[1]).toBe('Copie de sécurité de la bibliothèque actuelle…');
    expect(bar(during)).toContain('aria-valuenow="80"');
    expect(during).toContain('role="dialog"');
    expect(during).not.toContain('class="modal-footer"');
  });
});
