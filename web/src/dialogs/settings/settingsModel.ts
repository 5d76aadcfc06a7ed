// What the settings dialog shows and sends, free of React so it can be walked as tables.
import type {
  BehaviorSettings,
  IndexingSettings,
  Language,
  Settings,
  ThemePreference,
  UpdateSettingsInput,
} from '../../bridge';
import type { TranslationKey } from '../../i18n';

export const SETTINGS_DIALOG_WIDTH = 700;

export interface ChoiceOption<V extends string> {
  value: V;
  labelKey: TranslationKey;
}

export const themeChoices: readonly ChoiceOption<ThemePreference>[] = Object.freeze([
  { value: 'system', labelKey: 'settings.theme.system' },
  { value: 'light', labelKey: 'settings.theme.light' },
  { value: 'dark', labelKey: 'settings.theme.dark' },
]);

export const languageChoices: readonly ChoiceOption<Language>[] = Object.freeze([
  { value: 'fr', labelKey: 'settings.language.fr' },
  { value: 'en', labelKey: 'settings.language.en' },
]);

/** A switch row: the group and key it changes, with its texts. */
export type ToggleSetting =
  | { group: 'indexing'; key: keyof IndexingSettings; labelKey: TranslationKey; descriptionKey: TranslationKey }
  | { group: 'behavior'; key: keyof BehaviorSettings; labelKey: TranslationKey; descriptionKey: TranslationKey };

// followReparsePoints is stored but deliberately offered nowhere.
export const indexingToggles: readonly ToggleSetting[] = Object.freeze([
  { group: 'indexing', key: 'watchChanges', labelKey: 'settings.watchChanges', descriptionKey: 'settings.watchDescription' },
  { group: 'indexing', key: 'rescanOnStartup', labelKey: 'settings.rescanOnStartup', descriptionKey: 'settings.rescanDescription' },
  { group: 'indexing', key: 'includeHiddenFiles', labelKey: 'settings.includeHidden', descriptionKey: 'settings.hiddenDescription' },
  { group: 'indexing', key: 'includeSystemFiles', labelKey: 'settings.includeSystem', descriptionKey: 'settings.systemDescription' },
]);

export const behaviorToggles: readonly ToggleSetting[] = Object.freeze([
  {
    group: 'behavior',
    key: 'openOnDoubleClick',
    labelKey: 'settings.openOnDoubleClick',
    descriptionKey: 'settings.doubleClickDescription',
  },
  {
    group: 'behavior',
    key: 'confirmBeforeRemove',
    labelKey: 'settings.confirmBeforeRemove',
    descriptionKey: 'settings.confirmRemoveDescription',
  },
]);

/** The stored value a switch shows: the store's record, never a local copy. */
export function toggleValue(settings: Settings, toggle: ToggleSetting): boolean {
  return toggle.group === 'indexing' ? settings.indexing[toggle.key] : settings.behavior[toggle.key];
}

/** The change a switch sends: exactly one key of one group, set to the opposite of what is shown. */
export function toggleChange(settings: Settings, toggle: ToggleSetting): UpdateSettingsInput {
  const next = !toggleValue(settings, toggle);
  return toggle.group === 'indexing' ? { indexing: { [toggle.key]: next } } : { behavior: { [toggle.key]: next } };
}

/** A choice is sent as it is, even when it is already the stored one. */
export function themeChange(theme: ThemePreference): UpdateSettingsInput {
  return { theme };
}

export function languageChange(language: Language): UpdateSettingsInput {
  return { language };
}

export interface LockBoxView {
  titleKey: TranslationKey;
  actionKey: TranslationKey;
  /** Locking only makes sense once there is a password to unlock with. */
  showLockNow: boolean;
}

export function lockBoxView(passwordConfigured: boolean): LockBoxView {
  return passwordConfigured
    ? { titleKey: 'auth.change', actionKey: 'common.edit', showLockNow: true }
    : { titleKey: 'auth.configure', actionKey: 'common.add', showLockNow: false };
}

export type DataAction = 'createBackup' | 'restoreBackup' | 'openDataDirectory' | 'rebuildIndex';

export const dataActions: readonly { action: DataAction; labelKey: TranslationKey }[] = Object.freeze([
  { action: 'createBackup', labelKey: 'settings.createBackup' },
  { action: 'restoreBackup', labelKey: 'settings.restoreBackup' },
  { action: 'openDataDirectory', labelKey: 'settings.openDataFolder' },
  { action: 'rebuildIndex', labelKey: 'settings.rebuildIndex' },
]);

export interface AboutSource {
  productName: string;
  version: string;
  license: string;
  author: string;
}

export interface AboutLine {
  heading: string;
  details: string;
}

export function aboutLine(about: AboutSource, localOnly: string): AboutLine {
  return {
    heading: `${about.productName} ${about.version}`,
    details: [about.license, about.author, localOnly].join(' · '),
  };
}
