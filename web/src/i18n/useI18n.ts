import { useMemo } from 'react';
import type { Language } from '../bridge';
import { useLookSetting } from './settingsSource';
import { resolveLanguage, translate, type TranslationKey, type TranslationParameters } from './translate';

export type Translate = (key: TranslationKey, parameters?: TranslationParameters) => string;

export interface I18n {
  language: Language;
  t: Translate;
}

/** Binds translate to a language; the same function the hook hands out. */
export function translatorFor(language: Language): Translate {
  return (key, parameters) => translate(language, key, parameters);
}

/**
 * The interface language with its bound translate. A component using it renders
 * again when the settings change the language; t keeps its identity otherwise,
 * so it can sit in dependency lists.
 */
export function useI18n(): I18n {
  const language = resolveLanguage(useLookSetting('language'));
  return useMemo(() => ({ language, t: translatorFor(language) }), [language]);
}
