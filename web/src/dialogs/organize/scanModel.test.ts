import { describe, expect, it } from 'vitest';
import type { ScanProgress, ScanSummary } from '../../bridge';
import { translatorFor } from '../../i18n';
import { scanCloseHandler, scanMode, scanPercent, scanView } from './scanModel';

const fr = translatorFor('fr');
const en = translatorFor('en');

const progress = (extra: Partial<ScanProgress> = {}): ScanProgress => ({
  scanId: '5b0c7c1e-8f7a-4a43-9c5e-2a3a5f0e9d11',
  phase: 'indexing',
  discovered: 40,
  processed: 12,
  added: 10,
  duplicates: 1,
  ignored: 1,
  errors: 0,
  currentDisplayName: 'rapport.pdf',
  canCancel: true,
  ...extra,
});

const summary = (extra: Partial<ScanSummary> = {}): ScanSummary => ({
  scanId: '5b0c7c1e-8f7a-4a43-9c5e-2a3a5f0e9d11',
  discovered: 40,
  processed: 40,
  added: 30,
  duplicates: 5,
  ignored: 3,
  errors: 2,
  cancelled: false,
  issues: [],
  ...extra,
});

describe('scan percentage', () => {
  const cases: Array<[string, ScanProgress | null, number]> = [
    ['no progress', null, 0],
    ['nothing discovered', progress({ discovered: 0, processed: 0 }), 0],
    ['processed but nothing discovered', progress({ discovered: 0, processed: 5 }), 0],
    ['1 of 3 rounds down', progress({ discovered: 3, processed: 1 }), 33],
    ['2 of 3 rounds up', progress({ discovered: 3, processed: 2 }), 67],
    ['a half rounds upward', progress({ discovered: 8, processed: 1 }), 13],
    ['all done', progress({ discovered: 40, processed: 40 }), 100],
    ['more processed than discovered stops at 100', progress({ discovered: 3, processed: 7 }), 100],
    ['a tiny share still reads 0', progress({ discovered: 1000, processed: 1 }), 0],
    ['a nonsense negative count reads 0', progress({ discovered: 10, processed: -4 }), 0],
  ];
  it.each(cases)('%s', (_name, shown, expected) => {
    expect(scanPercent(shown)).toBe(expected);
  });
});

describe('scan dialog while running', () => {
  const cases: Array<{
    name: string;
    progress: ScanProgress | null;
    cancelling: boolean;
    expected: {
      description: string;
      counterText: string;
      indeterminate: boolean;
      barWidth: number;
      ariaValueNow: number | undefined;
      cancelDisabled: boolean;
      closable: boolean;
    };
  }> = [
    {
      name: 'a scan advancing with a current name',
      progress: progress(),
      cancelling: false,
      expected: { description: 'rapport.pdf', counterText: '12 / 40', indeterminate: false, barWidth: 30, ariaValueNow: 30, cancelDisabled: false, closable: false },
    },
    {
      name: 'the walk just started: nothing found, a sweeping bar',
      progress: progress({ discovered: 0, processed: 0, currentDisplayName: null, phase: 'discovering' }),
      cancelling: false,
      expected: { description: 'L’analyse continue en arrière-plan.', counterText: '0 élément(s) trouvé(s)', indeterminate: true, barWidth: 30, ariaValueNow: undefined, cancelDisabled: false, closable: false },
    },
    {
      // Nothing is processed before the batch is written: a share would sit at 0 / 80401.
      name: 'while discovering the count found grows and the bar measures nothing',
      progress: progress({ discovered: 80401, processed: 3, phase: 'discovering' }),
      cancelling: false,
      expected: { description: 'rapport.pdf', counterText: '80401 élément(s) trouvé(s)', indeterminate: true, barWidth: 30, ariaValueNow: undefined, cancelDisabled: false, closable: false },
    },
    {
      name: 'indexing with nothing discovered fills 8 % and announces no value',
      progress: progress({ discovered: 0, processed: 0, currentDisplayName: null }),
      cancelling: false,
      expected: { description: 'L’analyse continue en arrière-plan.', counterText: '0 / 0', indeterminate: false, barWidth: 8, ariaValueNow: undefined, cancelDisabled: false, closable: false },
    },
    {
      name: 'while the batch is written the counter reads 0 / n and the bar sweeps',
      progress: progress({ discovered: 80401, processed: 0, phase: 'indexing' }),
      cancelling: false,
      expected: { description: 'rapport.pdf', counterText: '0 / 80401', indeterminate: true, barWidth: 30, ariaValueNow: undefined, cancelDisabled: false, closable: false },
    },
    {
      name: 'an empty current name reads as none',
      progress: progress({ currentDisplayName: '' }),
      cancelling: false,
      expected: { description: 'L’analyse continue en arrière-plan.', counterText: '12 / 40', indeterminate: false, barWidth: 30, ariaValueNow: 30, cancelDisabled: false, closable: false },
    },
    {
      name: 'a cancellation asked keeps the button disabled',
      progress: progress(),
      cancelling: true,
      expected: { description: 'rapport.pdf', counterText: '12 / 40', indeterminate: false, barWidth: 30, ariaValueNow: 30, cancelDisabled: true, closable: false },
    },
    {
      name: 'a phase that cannot be cancelled',
      progress: progress({ phase: 'finalizing', canCancel: false, processed: 40 }),
      cancelling: false,
      expected: { description: 'rapport.pdf', counterText: '40 / 40', indeterminate: false, barWidth: 100, ariaValueNow: 100, cancelDisabled: true, closable: false },
    },
    {
      name: 'without progress there is nothing to cancel, and the dialog can be left',
      progress: null,
      cancelling: false,
      expected: { description: 'L’analyse continue en arrière-plan.', counterText: 'Préparation de ta bibliothèque…', indeterminate: false, barWidth: 8, ariaValueNow: undefined, cancelDisabled: true, closable: true },
    },
  ];
  it.each(cases)('$name', ({ progress: shown, cancelling, expected }) => {
    const view = scanView(shown, null, cancelling, fr);
    expect(view.mode).toBe('running');
    // The phase never changes the title.
    expect(view.title).toBe('Analyse du dossier…');
    expect(view.tiles).toEqual([]);
    expect(view.outcome).toBeNull();
    expect({
      description: view.description,
      counterText: view.counterText,
      indeterminate: view.indeterminate,
      barWidth: view.barWidth,
      ariaValueNow: view.ariaValueNow,
      cancelDisabled: view.cancelDisabled,
      closable: view.closable,
    }).toEqual(expected);
  });
});

describe('scan dialog after the summary', () => {
  const cases: Array<[string, ScanSummary, boolean, string]> = [
    ['a finished scan', summary(), false, 'La bibliothèque est à jour.'],
    ['a cancelled scan', summary({ cancelled: true }), true, 'Analyse annulée.'],
  ];
  it.each(cases)('%s', (_name, shown, cancelled, outcome) => {
    // The summary wins over a progress record and a pending cancellation.
    const view = scanView(progress(), shown, true, fr);
    expect(view.mode).toBe('summary');
    expect(view.title).toBe('Analyse terminée');
    expect(view.description).toBe('30 ajoutés, 5 déjà présents, 3 ignorés, 2 erreurs.');
    expect(view.closable).toBe(true);
    expect(view.tiles).toEqual([
      { value: 30, label: 'Ajoutés' },
      { value: 5, label: 'Présents' },
      { value: 3, label: 'Ignorés' },
      { value: 2, label: 'Erreurs' },
    ]);
    expect(view.outcome).toEqual({ cancelled, text: outcome });
  });

  it('speaks English when asked', () => {
    const view = scanView(null, summary({ cancelled: true }), false, en);
    expect([view.title, view.description, view.outcome?.text, view.tiles.map((tile) => tile.label).join(',')]).toEqual([
      'Scan complete',
      '30 added, 5 already present, 3 ignored, 2 errors.',
      'Scan cancelled.',
      'Added,Present,Ignored,Errors',
    ]);
  });
});

describe('scan mode and closing', () => {
  it('follows the summary alone', () => {
    expect([scanMode(null), scanMode(summary())]).toEqual(['running', 'summary']);
  });

  it('closing gestures reach onClose only when closable', () => {
    for (const [closable, calls] of [[true, 1], [false, 0]] as const) {
      let closed = 0;
      scanCloseHandler(closable, () => (closed += 1))();
      expect(closed, `closable ${closable}`).toBe(calls);
    }
  });
});
