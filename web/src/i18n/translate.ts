import type { Language } from '../bridge';
import { en } from './en';
import { fr, type TranslationKey } from './fr';

export type { TranslationKey };
export type Dictionary = Readonly<Record<TranslationKey, string>>;
export type TranslationParameters = Readonly<Record<string, string | number | undefined>>;

export const dictionaries: Readonly<Record<Language, Dictionary>> = Object.freeze({ fr, en });

/** The language the interface speaks until the stored settings say otherwise. */
export const defaultLanguage: Language = 'fr';

const placeholderPattern = /\{\{([A-Za-z0-9_]+)\}\}/g;

/** The language itself when the interface carries it; anything else (a stray stored value) reads French. */
export function resolveLanguage(language: string): Language {
  return Object.hasOwn(dictionaries, language) ? (language as Language) : defaultLanguage;
}

/**
 * Replaces each {{name}} by its parameter in one pass, so a value that itself
 * looks like a placeholder is written as it is; a placeholder without a value
 * stays visible rather than turning into an empty string.
 */
export function fillPlaceholders(text: string, parameters: TranslationParameters): string {
  return text.replace(placeholderPattern, (placeholder, name: string) => {
    if (!Object.hasOwn(parameters, name)) return placeholder;
    const value = parameters[name];
    if (value === undefined) return placeholder;
    // String() writes numbers as plain digits, without grouping separators.
    return String(value);
  });
}

// Own entries only: an object member such as "constructor" is not a text.
function textOf(dictionary: Dictionary, key: string): string | undefined {
  return Object.hasOwn(dictionary, key) ? dictionary[key as TranslationKey] : undefined;
}

/** The text of a key in a language; placeholders are filled only when parameters are given. */
export function translate(language: Language, key: TranslationKey, parameters?: TranslationParameters): string {
  // Keys are typed, but a key built from outside data could still miss: fall back
  // to French, then to the key itself so the gap shows instead of a blank.
  const text = textOf(dictionaries[resolveLanguage(language)], key) ?? textOf(dictionaries[defaultLanguage], key) ?? key;
  return parameters === undefined ? text : fillPlaceholders(text, parameters);
}

const pluralRulesCache = new Map<Language, Intl.PluralRules>();

function pluralCategory(requested: Language, count: number): Intl.LDMLPluralRule {
  const language = resolveLanguage(requested);
  let rules = pluralRulesCache.get(language);
  if (!rules) {
    rules = new Intl.PluralRules(language);
    pluralRulesCache.set(language, rules);
  }
  return rules.select(count);
}

export type ItemCountKey = 'library.itemCount.one' | 'library.itemCount.other';

/**
 * The key of the library's item count: CLDR puts 0 and 1 in "one" for French and
 * only 1 for English; every other category ("many" for a French million) reads
 * the "other" form.
 */
export function itemCountKey(language: Language, count: number): ItemCountKey {
  return pluralCategory(language, count) === 'one' ? 'library.itemCount.one' : 'library.itemCount.other';
}
