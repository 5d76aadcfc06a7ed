import { describe, expect, it } from 'vitest';
import type { LibraryWork, LibraryWorkProgress } from '../bridge';
import { translatorFor } from '../i18n';
import { IDLE_WORK_BAR_WIDTH, libraryWorkPercent, libraryWorkView, startupWork } from './libraryWorkModel';

const reading = (overrides: Partial<LibraryWorkProgress> = {}): LibraryWorkProgress => ({
  work: 'restore',
  phase: 'copying',
  done: 0,
  total: 10000,
  ...overrides,
});

const fr = translatorFor('fr');
const en = translatorFor('en');

describe('library work progress', () => {
  const percents: [string, LibraryWorkProgress | null, number][] = [
    ['no reading yet', null, 0],
    ['nothing done', reading(), 0],
    ['a third', reading({ done: 1, total: 3 }), 33],
    ['two thirds', reading({ done: 2, total: 3 }), 67],
    ['a half per cent rounds up', reading({ done: 50, total: 10000 }), 1],
    ['just under a half rounds down', reading({ done: 49, total: 10000 }), 0],
    ['all of it', reading({ done: 10000 }), 100],
    ['past the total', reading({ done: 12000 }), 100],
    ['no total', reading({ done: 5, total: 0 }), 0],
    ['a negative count', reading({ done: -4 }), 0],
  ];
  it.each(percents)('%s', (_name, progress, percent) => {
    expect(libraryWorkPercent(progress)).toBe(percent);
  });

  it('names each work and its phase, in French by default and in English', () => {
    const cases: [LibraryWork, LibraryWorkProgress, string, string, string][] = [
      ['restore', reading({ phase: 'safetyCopy' }), 'Restauration de la sauvegarde…', 'Copie de sécurité de la bibliothèque actuelle…', 'Restoring the backup…'],
      ['repair', reading({ work: 'repair', phase: 'rebuilding' }), 'Réparation de la bibliothèque…', 'Reconstruction des index…', 'Repairing the library…'],
      ['upgrade', reading({ work: 'upgrade', phase: 'checking' }), 'Mise à jour de la bibliothèque…', 'Vérification de l’intégrité…', 'Updating the library…'],
    ];
    for (const [work, progress, title, phase, english] of cases) {
      expect(libraryWorkView(work, progress, fr)).toMatchObject({ title, phaseText: phase });
      expect(libraryWorkView(work, progress, en).title).toBe(english);
    }
  });

  it('shows a share of the bar and announces it only once something is done', () => {
    expect(libraryWorkView('restore', reading({ done: 4200 }), fr)).toMatchObject({
      percent: 42,
      percentText: '42 %',
      barWidth: 42,
      ariaValueNow: 42,
    });
    expect(libraryWorkView('restore', reading({ done: 4200 }), en).percentText).toBe('42%');
    expect(libraryWorkView('restore', reading(), fr)).toMatchObject({ barWidth: IDLE_WORK_BAR_WIDTH, ariaValueNow: undefined });
  });

  // The poll may answer before the restore has begun or after it ended.
  it('takes a reading of no work, or of another, for nothing done yet', () => {
    for (const other of [reading({ work: null, done: 9000 }), reading({ work: 'upgrade', done: 9000, phase: 'rebuilding' })]) {
      expect(libraryWorkView('restore', other, fr)).toMatchObject({ percent: 0, phaseText: 'Préparation…' });
    }
  });

  it('names at start-up only a repair or an update of the library', () => {
    expect(startupWork(reading({ work: 'repair' }))).toBe('repair');
    expect(startupWork(reading({ work: 'upgrade' }))).toBe('upgrade');
    expect(startupWork(reading({ work: 'restore' }))).toBeNull();
    expect(startupWork(reading({ work: null }))).toBeNull();
    expect(startupWork(null)).toBeNull();
  });
});
