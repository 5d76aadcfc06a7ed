import { appMetadata } from '../bridge';
import type { Language } from '../bridge';

/** The parts of the document the root keeps in step with the language. */
export interface MetadataDocument {
  documentElement: { lang: string };
  title: string;
  querySelector: (selector: string) => { setAttribute: (name: string, value: string) => void } | null;
}

export function applyDocumentMetadata(document: MetadataDocument, language: Language): void {
  document.documentElement.lang = language;
  document.title = appMetadata.productName;
  document.querySelector('meta[name="description"]')?.setAttribute('content', appMetadata.description[language]);
}
