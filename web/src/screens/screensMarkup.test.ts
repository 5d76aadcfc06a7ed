import { createElement, type ReactElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { afterEach, describe, expect, it } from 'vitest';
import type { NormalizedError } from '../bridge';
import { connectSettingsSource, disconnectSettingsSource, type LookSettings } from '../i18n';
import type { Toast } from '../stores';
import { recoveryReport } from '../stores/testSupport';
import { ErrorScreen } from './ErrorScreen';
import { logoDataUrl } from './KorvaneLogo';
import { LoadingScreen } from './LoadingScreen';
import { LockScreen } from './LockScreen';
import { ReadyScreen } from './ReadyScreen';
import { TitleBar } from './TitleBar';
import { DRAG_REGION_ATTRIBUTE } from './titleBarModel';
import { ToastList } from './ToastStack';
import { WelcomeScreen } from './WelcomeScreen';

const render = (element: ReactElement) => renderToStaticMarkup(element);
const noop = () => {};
const unlock = async () => {};

function speak(language: LookSettings['language']): void {
  const settings: LookSettings = { language, theme: 'system' };
  connectSettingsSource({ getState: () => ({ settings }), subscribe: () => () => {} });
}

afterEach(() => disconnectSettingsSource());

function failure(message: string): NormalizedError {
  return { code: 'invalidPassword', message, recoverable: true, internalCause: null, context: null };
}

/** A library refused as damaged, with the file and the backups folder named. */
const refused: NormalizedError = {
  code: 'databaseCorrupt',
  message: 'La base locale n’a pas passé le contrôle d’intégrité.',
  recoverable: false,
  internalCause: null,
  context: { databasePath: '/home/a/korvane.sqlite3', backupsFolder: '/home/a/backups' },
};

/** The opening tags of one element name, in document order. */
function openingTags(markup: string, tag: string): string[] {
  return markup.match(new RegExp(`<${tag}\\b[^>]*>`, 'g')) ?? [];
}

function attribute(tag: string, name: string): string | null {
  const match = tag.match(new RegExp(`\\s${name}="([^"]*)"`));
  return match ? (match[1] ?? '') : null;
}

describe('title bar markup', () => {
  it('offers the three window buttons in order, labelled and titled alike', () => {
    const buttons = openingTags(render(createElement(TitleBar)), 'button');
    expect(buttons.map((tag) => [attribute(tag, 'aria-label'), attribute(tag, 'title')])).toEqual([
      ['Réduire la fenêtre', 'Réduire la fenêtre'],
      ['Agrandir la fenêtre', 'Agrandir la fenêtre'],
      ['Fermer Korvane', 'Fermer Korvane'],
    ]);
    expect(buttons.every((tag) => attribute(tag, 'type') === 'button')).toBe(true);
  });

  it('speaks the interface language', () => {
    speak('en');
    const buttons = openingTags(render(createElement(TitleBar)), 'button');
    expect(buttons.map((tag) => attribute(tag, 'aria-label'))).toEqual(['Minimize window', 'Maximize window', 'Close Korvane']);
  });

  it('marks the header, the brand, the name and the spacer as the drag region, never the buttons', () => {
    const markup = render(createElement(TitleBar));
    const marked = (tag: string) => attribute(tag, DRAG_REGION_ATTRIBUTE) !== null;
    const header = openingTags(markup, 'header');
    expect(header.map(marked)).toEqual([true]);
    const divs = openingTags(markup, 'div');
    expect(divs.map((tag) => [attribute(tag, 'class'), marked(tag)])).toEqual([
      ['title-bar-brand', true],
      ['title-bar-spacer', true],
      ['title-bar-controls', false],
    ]);
    expect(openingTags(markup, 'span').map(marked)).toEqual([true]);
    expect(openingTags(markup, 'button').some(marked)).toBe(false);
    expect(attribute(divs[2] ?? '', 'aria-label')).toBe('Korvane');
  });

  it('shows the name beside a decorative logo and no alert before any action', () => {
    const markup = render(createElement(TitleBar));
    expect(markup).toContain('>Korvane</span>');
    const logo = openingTags(markup, 'img')[0] ?? '';
    expect(attribute(logo, 'alt')).toBe('');
    expect(attribute(logo, 'class')).toContain('korvane-logo');
    expect(markup).not.toContain('role="alert"');
  });
});

describe('logo', () => {
  it('is an inline vector image titled and described for the product', () => {
    expect(logoDataUrl.startsWith('data:image/svg+xml;charset=utf-8,')).toBe(true);
    const svg = decodeURIComponent(logoDataUrl.slice(logoDataUrl.indexOf(',') + 1));
    expect(svg).toContain('viewBox="0 0 128 128"');
    expect(svg).toContain('<title>Korvane</title>');
    expect(svg).toContain('<desc>Une étiquette traversée par une ligne fluide</desc>');
    expect(svg).toContain('<circle cx="43" cy="43" r="8" fill="#fdfdfd"/>');
    expect(svg).toContain('stroke-width="7" stroke-linecap="round"');
  });
});

describe('loading and error screens', () => {
  it('the loading screen is marked busy and says what it prepares', () => {
    const markup = render(createElement(LoadingScreen));
    expect(openingTags(markup, 'main').map((tag) => attribute(tag, 'aria-busy'))).toEqual(['true']);
    expect(markup).toContain('Préparation de ta bibliothèque…');
    expect(markup).toContain('class="title-bar"');
  });

  it('the error screen shows the back end message verbatim under its heading, then the retry button', () => {
    const markup = render(createElement(ErrorScreen, { error: failure('La base <locale> est corrompue.'), onRetry: noop }));
    const heading = markup.indexOf('Korvane n’a pas pu ouvrir la bibliothèque.');
    const message = markup.indexOf('La base &lt;locale&gt; est corrompue.');
    const retry = markup.indexOf('>Réessayer</button>');
    expect(heading).toBeGreaterThan(0);
    expect(message).toBeGreaterThan(heading);
    expect(retry).toBeGreaterThan(message);
  });

  it('names the refused file and the backups folder, in both languages, and offers the ways out', () => {
    const screen = (actionError: NormalizedError | null) =>
      render(
        createElement(ErrorScreen, {
          error: refused,
          onRetry: noop,
          onRestoreBackup: noop,
          onOpenDataFolder: noop,
          actionError,
        }),
      );
    const french = screen(failure('Dialogue indisponible.'));
    for (const text of [
      'Fichier refusé : /home/a/korvane.sqlite3',
      'Tes sauvegardes sont dans : /home/a/backups',
      '>Restaurer une sauvegarde</button>',
      '>Ouvrir le dossier de données</button>',
      'role="alert">Dialogue indisponible.',
    ])
      expect(french).toContain(text);
    speak('en');
    const english = screen(null);
    for (const text of [
      'Refused file: /home/a/korvane.sqlite3',
      'Your backups are in: /home/a/backups',
      '>Restore a backup</button>',
      '>Open the data folder</button>',
    ])
      expect(english).toContain(text);
    expect(english).not.toContain('role="alert"');
  });
});

describe('the error screen\'s recovery', () => {
  const report = { ...recoveryReport, settingsLost: true };

  it('is offered first, as a real button, with what it does and a live status while it runs', () => {
    const idle = render(createElement(ErrorScreen, { error: refused, onRetry: noop, onRecoverLibrary: noop }));
    const screenButtons = (markup: string) =>
      openingTags(markup, 'button').filter((tag) => tag.includes('error-screen-retry'));
    const buttons = screenButtons(idle);
    expect(idle).toContain('>Récupérer ce qui est lisible</button>');
    expect(idle.indexOf('Récupérer ce qui est lisible')).toBeLessThan(idle.indexOf('Réessayer'));
    expect(attribute(buttons[0] ?? '', 'type')).toBe('button');
    expect(idle).toContain('le fichier endommagé est gardé à côté, sans changement.');
    expect(idle).toContain('<p class="error-screen-detail" role="status"></p>');

    const running = render(
      createElement(ErrorScreen, { error: refused, onRetry: noop, onRecoverLibrary: noop, busy: true, recovering: true }),
    );
    expect(running).toContain('role="status">Récupération en cours…');
    // Recover and retry (the screen's only buttons here) wait for the recovery to end.
    for (const tag of screenButtons(running)) expect(attribute(tag, 'disabled')).toBe('');
  });

  it('is not offered for a library it would not mend', () => {
    const emptySetAside = { ...refused, context: { ...refused.context, setAsidePath: '/home/a/k.empty-1' } };
    const markup = render(createElement(ErrorScreen, { error: emptySetAside, onRetry: noop, onRecoverLibrary: noop }));
    expect(markup).not.toContain('Récupérer ce qui est lisible');
    expect(markup).not.toContain('role="status"');
  });

  it('reports the rows brought back, in both languages, and opens the recovered library', () => {
    const french = render(
      createElement(ErrorScreen, { error: refused, onRetry: noop, recoveryReport: report, onOpenRecoveredLibrary: noop }),
    );
    for (const text of [
      // What was lost comes first.
      '<div role="status"><h1 class="error-screen-heading">Bibliothèque récupérée en partie</h1>' +
        '<p class="error-screen-message">1\u202f259 élément(s) sur 12\u202f000 n’ont pas pu être récupérés.</p>' +
        '<p class="error-screen-message">12 lien(s) d’étiquette n’ont pas pu être récupérés.</p>',
      '2 partie(s) de la bibliothèque n’ont pas pu être lues : ce qu’elles contenaient est perdu.',
      'Récupérés : 10\u202f741 élément(s), 12 étiquette(s), 15\u202f747 lien(s) d’étiquette et 2\u202f495 classement(s) dans des dossiers.',
      '3 lien(s) vers un élément, une étiquette ou un dossier perdu ont été retirés.',
      'Les réglages étaient illisibles',
      'La bibliothèque endommagée est gardée sous : /home/a/korvane.sqlite3.damaged-1700000000',
      '>Ouvrir la bibliothèque récupérée</button>',
    ])
      expect(french).toContain(text);
    expect(french).not.toContain('étiquette(s) sur');
    expect(french).not.toContain('classement(s) dans des dossiers n’ont pas');
    expect(french).not.toContain('Korvane n’a pas pu ouvrir');
    speak('en');
    const partly = render(
      createElement(ErrorScreen, {
        error: refused,
        onRetry: noop,
        recoveryReport: {
          ...report,
          lostItems: 10,
          items: 3_158,
          lostTags: 1,
          lostPlacements: 4,
          lostFolders: 2,
          lostWatchRoots: 1,
        },
        onOpenRecoveredLibrary: noop,
      }),
    );
    for (const text of [
      '10 of 3,168 item(s) could not be recovered.',
      '1 of 13 tag(s) could not be recovered.',
      '12 tag link(s) could not be recovered.',
      '4 folder placement(s) could not be recovered.',
      '2 of 22 folder(s) could not be recovered.',
      '1 of 3 watched root(s) could not be recovered.',
    ])
      expect(partly).toContain(text);
    const english = render(
      createElement(ErrorScreen, {
        error: refused,
        onRetry: noop,
        recoveryReport: {
          ...report,
          lostItems: 0,
          lostTagLinks: 0,
          droppedLinks: 0,
          settingsLost: false,
          unreadableRanges: 0,
        },
        onOpenRecoveredLibrary: noop,
      }),
    );
    expect(english).toContain('Recovered: 10,741 item(s), 12 tag(s), 15,747 tag link(s) and 2,495 folder placement(s).');
    expect(english).toContain('>Open the recovered library</button>');
    expect(english).not.toContain('were removed');
    // Nothing lost: the report says the library is back, and no more.
    expect(english).toContain('<h1 class="error-screen-heading">Library recovered</h1>');
    expect(english).not.toContain('could not be read');
    expect(english).not.toContain('could not be recovered');
  });
});

describe('lock screen markup', () => {
  const passwordField = (markup: string) => openingTags(markup, 'input')[0] ?? '';
  const submit = (markup: string) => openingTags(markup, 'button').find((tag) => attribute(tag, 'type') === 'submit') ?? '';

  it('the field is a current-password field of 8 to 128 characters, focused, and the button starts disabled', () => {
    const markup = render(createElement(LockScreen, { busy: false, error: null, onUnlock: unlock }));
    const field = passwordField(markup);
    expect([
      attribute(field, 'type'),
      attribute(field, 'autoComplete'),
      attribute(field, 'minLength'),
      attribute(field, 'maxLength'),
      attribute(field, 'aria-invalid'),
      attribute(field, 'autofocus'),
      attribute(field, 'value'),
    ]).toEqual(['password', 'current-password', '8', '128', 'false', '', '']);
    expect(attribute(submit(markup), 'disabled')).toBe('');
    expect(markup).toContain('>Déverrouiller</button>');
    expect(markup).not.toContain('role="alert"');
  });

  it('a failed unlock shows its message as an alert tied to the flagged field', () => {
    const markup = render(createElement(LockScreen, { busy: false, error: failure('Le mot de passe est incorrect.'), onUnlock: unlock }));
    const field = passwordField(markup);
    expect(attribute(field, 'aria-invalid')).toBe('true');
    const alert = openingTags(markup, 'p').find((tag) => attribute(tag, 'role') === 'alert') ?? '';
    expect(attribute(alert, 'id')).toBe(attribute(field, 'aria-describedby'));
    expect(markup).toContain('Le mot de passe est incorrect.</p>');
  });

  it('labels the field with its text', () => {
    const markup = render(createElement(LockScreen, { busy: false, error: null, onUnlock: unlock }));
    const label = openingTags(markup, 'label')[0] ?? '';
    expect(attribute(label, 'for')).toBe(attribute(passwordField(markup), 'id'));
    expect(markup).toContain('Mot de passe</label>');
  });
});

describe('welcome screen markup', () => {
  it('offers settings, then add folder, add files and restore, in that order', () => {
    const markup = render(
      createElement(WelcomeScreen, { onAddFolder: noop, onAddFiles: noop, onRestoreBackup: noop, onOpenSettings: noop }),
    );
    const buttons = openingTags(markup, 'button');
    expect(buttons).toHaveLength(4);
    expect(attribute(buttons[0] ?? '', 'aria-label')).toBe('Paramètres');
    const order = ['Korvane</h1>', 'Classe tes fichiers par contexte, sans les déplacer.', 'Ajouter un dossier', 'Ajouter des fichiers', 'Restaurer une sauvegarde', 'Local, hors ligne et sans télémétrie.'];
    const positions = order.map((text) => markup.indexOf(text));
    expect(positions.every((position) => position > 0)).toBe(true);
    expect([...positions].sort((a, b) => a - b)).toEqual(positions);
  });

  it('the ready frame puts the title bar above its content and the toast stack after it', () => {
    const markup = render(createElement(ReadyScreen, null, createElement('main', { id: 'content' })));
    const titleBar = markup.indexOf('class="title-bar"');
    const content = markup.indexOf('id="content"');
    const stack = markup.indexOf('aria-label="Notifications"');
    expect(titleBar).toBeGreaterThan(0);
    expect(content).toBeGreaterThan(titleBar);
    expect(stack).toBeGreaterThan(content);
    expect(markup.startsWith('<div class="app-screen app-screen-ready">')).toBe(true);
  });
});

describe('toast stack markup', () => {
  const toasts: Toast[] = [
    { id: 'a', tone: 'success', title: 'Enregistrer', description: null },
    { id: 'b', tone: 'danger', title: 'Ouvrir', description: 'Le fichier est introuvable.' },
    { id: 'c', tone: 'neutral', title: 'Indexation', description: '' },
    { id: 'd', tone: 'warning', title: 'Attention', description: 'Volume hors ligne.' },
  ];
  const markup = render(createElement(ToastList, { toasts, onDismiss: noop }));
  const cards = openingTags(markup, 'div').filter((tag) => attribute(tag, 'class')?.startsWith('toast ') === true);

  it('draws the toasts in list order, oldest first, under a fixed name', () => {
    const positions = toasts.map((toast) => markup.indexOf(`>${toast.title}</p>`));
    expect(positions.every((position) => position > 0)).toBe(true);
    expect([...positions].sort((a, b) => a - b)).toEqual(positions);
    expect(markup.startsWith('<section class="toast-stack" aria-label="Notifications">')).toBe(true);
  });

  it('announces failures as alerts and the rest as status messages', () => {
    expect(cards.map((tag) => attribute(tag, 'role'))).toEqual(['status', 'alert', 'status', 'status']);
    expect(cards.every((tag) => attribute(tag, 'class')?.includes('animate-toast-enter'))).toBe(true);
  });

  it('writes a second line only for a description with text', () => {
    expect(openingTags(markup, 'p').filter((tag) => attribute(tag, 'class') === 'toast-description')).toHaveLength(2);
    expect(markup).toContain('>Le fichier est introuvable.</p>');
  });

  it('gives each toast a close button labelled in the interface language', () => {
    expect(openingTags(markup, 'button').map((tag) => attribute(tag, 'aria-label'))).toEqual(['Fermer', 'Fermer', 'Fermer', 'Fermer']);
    speak('en');
    const english = render(createElement(ToastList, { toasts: toasts.slice(0, 1), onDismiss: noop }));
    expect(openingTags(english, 'button').map((tag) => attribute(tag, 'aria-label'))).toEqual(['Close']);
    expect(english).toContain('aria-label="Notifications"');
  });

  it('an empty list still draws the region, with nothing in it', () => {
    expect(render(createElement(ToastList, { toasts: [], onDismiss: noop }))).toBe('<section class="toast-stack" aria-label="Notifications"></section>');
  });
});
