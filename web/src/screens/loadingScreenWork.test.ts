import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { afterEach, describe, expect, it } from 'vitest';
import type { LibraryWorkProgress } from '../bridge';
import { connectSettingsSource, disconnectSettingsSource, type LookSettings } from '../i18n';
import { LoadingScreen } from './LoadingScreen';

function speak(language: LookSettings['language']): void {
  const settings: LookSettings = { language, theme: 'system' };
  connectSettingsSource({ getState: () => ({ settings }), subscribe: () => () => {} });
}

afterEach(() => disconnectSettingsSource());

const reading = (overrides: Partial<LibraryWorkProgress>): LibraryWorkProgress => ({
  work: 'repair',
  phase: 'rebuilding',
  done: 2500,
  total: 10000,
  ...overrides,
});

// The progress bar's opening tag and the polite status line's text.
const bar = (markup: string) => /<div[^>]*role="progressbar"[^>]*>/.exec(markup)?.[0] ?? '';
const status = (markup: string) => /<span[^>]*role="status"[^>]*>([^<]*)<\/span>/.exec(markup);

describe('the start-up screen while the open works on the library', () => {
  const cases: [string, LibraryWorkProgress | null, string | null][] = [
    ['a repair', reading({}), 'Réparation de la bibliothèque…'],
    ['an update of the derived layout', reading({ work: 'upgrade' }), 'Mise à jour de la bibliothèque…'],
    ['no work read', reading({ work: null }), null],
    ['no reading at all', null, null],
    // A restore has its own dialog; the screen after it is a plain open.
    ['a restore', reading({ work: 'restore' }), null],
  ];
  it.each(cases)('%s', (_name, work, title) => {
    const markup = renderToStaticMarkup(createElement(LoadingScreen, { work }));
    if (title === null) {
      expect(markup).toContain('aria-busy="true"');
      expect(markup).toContain('Préparation de ta bibliothèque…');
      expect(bar(markup)).toBe('');
      return;
    }
    expect(markup).toContain(`>${title}</h1>`);
    expect(markup).not.toContain('Préparation de ta bibliothèque…');
    // A busy region would hold back the polite announcement of the phase.
    expect(markup).not.toContain('aria-busy');
    expect(bar(markup)).toContain('aria-valuenow="25"');
    expect(markup).toContain('width:25%');
    expect(status(markup)?.[0]).toContain('aria-live="polite"');
    expect(status(markup)?.[1]).toBe('Reconstruction des index…');
    expect(markup).toContain('25 %');
  });

  it('speaks English when the settings say so', () => {
    speak('en');
    const markup = renderToStaticMarkup(createElement(LoadingScreen, { work: reading({ work: 'upgrade', phase: 'copying' }) }));
    expect(markup).toContain('>Updating the library…</h1>');
    expect(status(markup)?.[1]).toBe('Copying the data…');
  });
});
