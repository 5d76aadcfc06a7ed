import { describe, expect, it } from 'vitest';
import type { Language } from '../bridge';
import { applyDocumentMetadata, type MetadataDocument } from './documentMetadata';

function fakeDocument(withDescription: boolean) {
  const attributes: Record<string, string> = {};
  const document: MetadataDocument = {
    documentElement: { lang: 'fr' },
    title: '',
    querySelector: (selector) =>
      withDescription && selector === 'meta[name="description"]'
        ? { setAttribute: (name, value) => void (attributes[name] = value) }
        : null,
  };
  return { document, attributes };
}

describe('document metadata', () => {
  const cases: Array<[Language, string]> = [
    ['fr', 'Application desktop locale de classement de fichiers par tags.'],
    ['en', 'Local desktop application for organizing files with tags.'],
  ];
  it.each(cases)('in %s', (language, description) => {
    const { document, attributes } = fakeDocument(true);
    applyDocumentMetadata(document, language);
    expect([document.documentElement.lang, document.title, attributes.content]).toEqual([language, 'Korvane', description]);
  });

  it('a page without description still gets its language and title', () => {
    const { document } = fakeDocument(false);
    applyDocumentMetadata(document, 'en');
    expect([document.documentElement.lang, document.title]).toEqual(['en', 'Korvane']);
  });
});
