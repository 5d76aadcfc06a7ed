// The French and English texts, the translation function and its hook.
export { en } from './en';
export { fr, type TranslationKey } from './fr';
export {
  connectSettingsSource,
  disconnectSettingsSource,
  useLookSetting,
  type LookSettings,
  type SettingsSource,
} from './settingsSource';
export {
  defaultLanguage,
  dictionaries,
  fillPlaceholders,
  itemCountKey,
  resolveLanguage,
  translate,
  type Dictionary,
  type ItemCountKey,
  type TranslationParameters,
} from './translate';
export { translatorFor, useI18n, type I18n, type Translate } from './useI18n';
