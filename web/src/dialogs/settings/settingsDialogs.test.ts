// The dialogs' markup and wiring, without a DOM: the markup through the server
// renderer, the wiring by walking the element trees that the hook-free parts
// return and calling the handlers they bind.
import { createElement, isValidElement, type ReactElement, type ReactNode } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Settings, UpdateSettingsInput } from '../../bridge';
import { connectSettingsSource, disconnectSettingsSource, fr, translatorFor } from '../../i18n';
import { PasswordDialog, type PasswordDialogProps } from './PasswordDialog';
import { ChoiceControl, SettingRow, ToggleSwitch } from './settingsControls';
import { SettingsDialog, SettingsDialogBody, type SettingsDialogProps } from './SettingsDialog';

const stored: Settings = {
  theme: 'dark',
  language: 'fr',
  indexing: {
    watchChanges: true,
    rescanOnStartup: false,
    includeHiddenFiles: false,
    includeSystemFiles: false,
    followReparsePoints: false,
  },
  behavior: { openOnDoubleClick: true, confirmBeforeRemove: false },
  updatedAt: null,
};

type Handler = 'onUpdate' | 'onCreateBackup' | 'onRestoreBackup' | 'onOpenDataDirectory' | 'onRebuildIndex' | 'onOpenRepository' | 'onManagePassword' | 'onLockNow' | 'onClose';

function settingsProps(overrides: Partial<SettingsDialogProps> = {}): SettingsDialogProps & Record<Handler, ReturnType<typeof vi.fn>> {
  return {
    open: true,
    settings: stored,
    saving: false,
    passwordConfigured: true,
    onUpdate: vi.fn(),
    onCreateBackup: vi.fn(),
    onRestoreBackup: vi.fn(),
    onOpenDataDirectory: vi.fn(),
    onRebuildIndex: vi.fn(),
    onOpenRepository: vi.fn(),
    onManagePassword: vi.fn(),
    onLockNow: vi.fn(),
    onClose: vi.fn(),
    ...overrides,
  } as SettingsDialogProps & Record<Handler, ReturnType<typeof vi.fn>>;
}

type AnyElement = ReactElement<Record<string, unknown>>;

/** Every element of a tree, parents first; components are not expanded. */
function elementsOf(node: ReactNode): AnyElement[] {
  if (Array.isArray(node)) return node.flatMap((child: ReactNode) => elementsOf(child));
  if (!isValidElement(node)) return [];
  const element = node as AnyElement;
  return [element, ...elementsOf(element.props.children as ReactNode)];
}

/** The visible text of an element's own children (strings only). */
function textOf(element: AnyElement): string {
  return elementsOf(element.props.children as ReactNode)
    .map((child) => child.props.children)
    .concat([element.props.children])
    .filter((child): child is string => typeof child === 'string')
    .join('');
}

function buttonLabelled(tree: AnyElement[], label: string): AnyElement {
  const found = tree.filter((element) => element.type === 'button' && textOf(element) === label);
  expect(found, `one button "${label}"`).toHaveLength(1);
  return found[0] as AnyElement;
}

function click(element: AnyElement): void {
  (element.props.onClick as () => void)();
}

const t = translatorFor('fr');

function count(markup: string, pattern: RegExp): number {
  return markup.match(pattern)?.length ?? 0;
}

afterEach(() => disconnectSettingsSource());

describe('settings dialog markup', () => {
  it('renders nothing while closed', () => {
    expect(renderToStaticMarkup(createElement(SettingsDialog, settingsProps({ open: false })))).toBe('');
  });

  it.each([
    [true, 1],
    [false, 0],
  ] as const)('saving %s disables the whole group but never the close button', (saving, disabledGroups) => {
    const markup = renderToStaticMarkup(createElement(SettingsDialog, settingsProps({ saving })));
    expect(count(markup, /<fieldset[^>]*\sdisabled=""/g)).toBe(disabledGroups);
    expect(markup).toContain(`<fieldset class="settings-body"${saving ? ' disabled=""' : ''} aria-busy="${saving}">`);
    // The close button sits in the frame's header, before the group and outside it.
    const closeButton = /<button[^>]*class="modal-close"[^>]*>/.exec(markup)?.[0] ?? '';
    expect(closeButton).not.toBe('');
    expect(closeButton).not.toContain('disabled');
    expect(markup.indexOf('modal-close')).toBeLessThan(markup.indexOf('<fieldset'));
    expect(markup).toContain('role="dialog"');
    expect(markup).toContain('max-width:700px');
  });

  it('marks only the stored choices as pressed and the switches as the store holds them', () => {
    const markup = renderToStaticMarkup(createElement(SettingsDialog, settingsProps()));
    expect(count(markup, /aria-pressed="true"/g)).toBe(2);
    expect(markup).toMatch(/aria-pressed="true">Sombre</);
    expect(markup).toMatch(/aria-pressed="true" lang="fr">Français</);
    // The other language names itself, marked as written in it.
    expect(markup).toMatch(/aria-pressed="false" lang="en">English</);
    expect(markup).toMatch(/aria-pressed="false">Système</);
    const switches = [...markup.matchAll(/role="switch"[^>]*aria-checked="(true|false)"[^>]*aria-label="([^"]*)"/g)].map((match) => [
      match[2],
      match[1],
    ]);
    expect(switches).toEqual([
      ['Surveiller les changements', 'true'],
      ['Réanalyser au démarrage', 'false'],
      ['Inclure les fichiers cachés', 'false'],
      ['Inclure les fichiers système', 'false'],
      ['Ouvrir au double-clic', 'true'],
      ['Confirmer avant de retirer', 'false'],
    ]);
  });

  it.each([
    [true, ['Modifier le mot de passe', 'Verrouiller maintenant', '>Modifier<'], ['Configurer un mot de passe', '>Ajouter<']],
    [false, ['Configurer un mot de passe', '>Ajouter<'], ['Verrouiller maintenant', 'Modifier le mot de passe']],
  ] as const)('lock box with password configured %s', (passwordConfigured, shown, absent) => {
    const markup = renderToStaticMarkup(createElement(SettingsDialog, settingsProps({ passwordConfigured })));
    for (const text of shown) expect(markup).toContain(text);
    for (const text of absent) expect(markup).not.toContain(text);
  });

  it('shows the about line with the project page as tooltip', () => {
    const markup = renderToStaticMarkup(createElement(SettingsDialog, settingsProps()));
    expect(markup).toContain('>Korvane 0.1.0<');
    expect(markup).toContain('MIT · Korvane contributors · Local, hors ligne et sans télémétrie.');
    expect(markup).toMatch(/title="https:\/\/github\.com\/korvane\/korvane"[^>]*>.*<span>GitHub<\/span>/);
  });

  it('speaks the language of the settings source', () => {
    connectSettingsSource({ getState: () => ({ settings: { language: 'en', theme: 'system' } }), subscribe: () => () => {} });
    const markup = renderToStaticMarkup(createElement(SettingsDialog, settingsProps()));
    expect(markup).not.toContain(fr['settings.title']);
    expect(markup).not.toContain(fr['settings.watchChanges']);
  });
});

describe('settings dialog wiring', () => {
  it.each<[string, UpdateSettingsInput]>([
    ['Surveiller les changements', { indexing: { watchChanges: false } }],
    ['Réanalyser au démarrage', { indexing: { rescanOnStartup: true } }],
    ['Inclure les fichiers cachés', { indexing: { includeHiddenFiles: true } }],
    ['Inclure les fichiers système', { indexing: { includeSystemFiles: true } }],
    ['Ouvrir au double-clic', { behavior: { openOnDoubleClick: false } }],
    ['Confirmer avant de retirer', { behavior: { confirmBeforeRemove: true } }],
  ])('the switch "%s" sends %j', (label, change) => {
    const props = settingsProps();
    const rows = elementsOf(SettingsDialogBody({ ...props, t })).filter((element) => element.type === SettingRow);
    const row = rows.find((element) => element.props.label === label);
    expect(row).toBeDefined();
    (row?.props.onToggle as (next: boolean) => void)(true);
    expect(props.onUpdate.mock.calls).toEqual([[change]]);
  });

  it.each<[string, string, UpdateSettingsInput]>([
    ['Thème', 'Sombre', { theme: 'dark' }],
    ['Thème', 'Clair', { theme: 'light' }],
    ['Langue', 'Français', { language: 'fr' }],
    ['Langue', 'English', { language: 'en' }],
  ])('the %s choice "%s" sends %j, even when already current', (group, label, change) => {
    const props = settingsProps();
    const control = elementsOf(SettingsDialogBody({ ...props, t })).find(
      (element) => element.type === ChoiceControl && element.props.label === group,
    );
    expect(control).toBeDefined();
    const buttons = elementsOf(ChoiceControl(control?.props as never));
    click(buttonLabelled(buttons, label));
    expect(props.onUpdate.mock.calls).toEqual([[change]]);
  });

  it.each<[string, Handler]>([
    ['Créer une sauvegarde', 'onCreateBackup'],
    ['Restaurer une sauvegarde', 'onRestoreBackup'],
    ['Ouvrir le dossier de données', 'onOpenDataDirectory'],
    ['Reconstruire l’index', 'onRebuildIndex'],
    ['Verrouiller maintenant', 'onLockNow'],
    ['Modifier', 'onManagePassword'],
    ['GitHub', 'onOpenRepository'],
  ])('"%s" calls %s and nothing else', (label, handler) => {
    const props = settingsProps();
    click(buttonLabelled(elementsOf(SettingsDialogBody({ ...props, t })), label));
    const called = (Object.keys(props) as (keyof typeof props)[]).filter(
      (key) => typeof props[key] === 'function' && (props[key] as ReturnType<typeof vi.fn>).mock.calls.length > 0,
    );
    expect(called).toEqual([handler]);
  });

  it.each([true, false])('a switch showing %s asks for the opposite', (checked) => {
    const onToggle = vi.fn();
    const button = elementsOf(ToggleSwitch({ checked, label: 'x', onToggle })).find((element) => element.type === 'button');
    expect(button?.props['aria-checked']).toBe(checked);
    click(button as AnyElement);
    expect(onToggle.mock.calls).toEqual([[!checked]]);
  });
});

function passwordProps(overrides: Partial<PasswordDialogProps> = {}): PasswordDialogProps {
  return { open: true, configured: false, onSave: vi.fn(async () => {}), onRemove: vi.fn(async () => {}), onClose: vi.fn(), ...overrides };
}

describe('password dialog markup', () => {
  it('renders nothing while closed', () => {
    expect(renderToStaticMarkup(createElement(PasswordDialog, passwordProps({ open: false, configured: true })))).toBe('');
  });

  it.each([
    [false, 'Configurer un mot de passe', ['new-password', 'new-password']],
    [true, 'Modifier le mot de passe', ['current-password', 'new-password', 'new-password']],
  ] as const)('configured %s: "%s" with the fields %j', (configured, title, hints) => {
    const markup = renderToStaticMarkup(createElement(PasswordDialog, passwordProps({ configured })));
    expect(markup).toContain(`>${title}</h2>`);
    expect(markup).toContain(fr['auth.passwordHint']);
    expect(markup).toContain('max-width:520px');
    const inputs = [...markup.matchAll(/<input[^>]*>/g)].map((match) => match[0]);
    expect(inputs.map((input) => /autoComplete="([^"]*)"/i.exec(input)?.[1])).toEqual(hints);
    for (const input of inputs) {
      expect(input).toContain('type="password"');
      expect(input).toContain('minLength="8"');
      expect(input).toContain('maxLength="128"');
      expect(input).toContain('value=""');
    }
    // Every field has its own label.
    const labelled = [...markup.matchAll(/<label for="([^"]*)"/g)].map((match) => match[1]);
    const ids = inputs.map((input) => /id="([^"]*)"/.exec(input)?.[1]);
    expect(labelled).toEqual(ids);
    expect(new Set(ids).size).toBe(ids.length);
    expect(markup).toContain(fr['auth.localGateWarning']);
    expect(markup).not.toContain('role="alert"');
  });

  it.each([
    [false, false],
    [true, true],
  ] as const)('configured %s: the disable button shown %s, starting disabled; save starts disabled', (configured, disableShown) => {
    const markup = renderToStaticMarkup(createElement(PasswordDialog, passwordProps({ configured })));
    const disable = /<button[^>]*class="password-disable"[^>]*>/.exec(markup)?.[0];
    expect(disable !== undefined).toBe(disableShown);
    if (disable !== undefined) expect(disable).toContain('disabled=""');
    const submit = /<button type="submit"[^>]*>/.exec(markup)?.[0] ?? '';
    expect(submit).toContain('form="password-form"');
    expect(submit).toContain('disabled=""');
    expect(markup).toContain('<form id="password-form" name="password-form"');
    const cancel = /<button[^>]*>Annuler<\/button>/.exec(markup)?.[0] ?? '';
    expect(cancel).not.toBe('');
    expect(cancel).not.toContain('disabled');
  });
});
