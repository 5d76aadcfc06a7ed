import { describe, expect, it } from 'vitest';
import type { OrganizationMove, OrganizationPlan } from '../../bridge';
import { translatorFor } from '../../i18n';
import { organizationCloseHandler, organizationView } from './organizationModel';

const fr = translatorFor('fr');
const en = translatorFor('en');

const move = (n: number): OrganizationMove => ({
  itemId: n,
  itemName: `doc-${n}.pdf`,
  sourcePath: `C:\\Inbox\\doc-${n}.pdf`,
  destinationPath: `D:\\Rangement\\Documents\\2024\\doc-${n}.pdf`,
  relativeFolder: 'Documents\\2024',
});

const plan = (moves: number, extra: Partial<OrganizationPlan> = {}): OrganizationPlan => ({
  destinationPath: 'D:\\Rangement',
  moves: Array.from({ length: moves }, (_, i) => move(i + 1)),
  skippedFolders: 0,
  skippedUnavailable: 0,
  conflicts: [],
  ...extra,
});

const conflicts = (n: number) => Array.from({ length: n }, (_, i) => `D:\\Rangement\\Documents\\2024\\clash-${i + 1}.pdf existe déjà`);

describe('organisation buttons and closing', () => {
  const cases: Array<{
    name: string;
    plan: OrganizationPlan | null;
    busy: boolean;
    expected: { conflicting: boolean; confirmable: boolean; confirmDisabled: boolean; cancelDisabled: boolean; closable: boolean; confirmIcon: string; confirmLabel: string };
  }> = [
    {
      name: 'no plan yet',
      plan: null,
      busy: false,
      expected: { conflicting: false, confirmable: false, confirmDisabled: true, cancelDisabled: false, closable: true, confirmIcon: 'folderTree', confirmLabel: 'Déplacer 0 fichier(s)' },
    },
    {
      name: 'a clean plan can be confirmed',
      plan: plan(3),
      busy: false,
      expected: { conflicting: false, confirmable: true, confirmDisabled: false, cancelDisabled: false, closable: true, confirmIcon: 'folderTree', confirmLabel: 'Déplacer 3 fichier(s)' },
    },
    {
      name: 'moves with a conflict cannot be confirmed',
      plan: plan(3, { conflicts: conflicts(1) }),
      busy: false,
      expected: { conflicting: true, confirmable: false, confirmDisabled: true, cancelDisabled: false, closable: true, confirmIcon: 'folderTree', confirmLabel: 'Déplacer 3 fichier(s)' },
    },
    {
      name: 'a plan without moves cannot be confirmed',
      plan: plan(0, { skippedFolders: 2 }),
      busy: false,
      expected: { conflicting: false, confirmable: false, confirmDisabled: true, cancelDisabled: false, closable: true, confirmIcon: 'folderTree', confirmLabel: 'Déplacer 0 fichier(s)' },
    },
    {
      name: 'while moving nothing can be pressed or closed',
      plan: plan(3),
      busy: true,
      expected: { conflicting: false, confirmable: true, confirmDisabled: true, cancelDisabled: true, closable: false, confirmIcon: 'loader', confirmLabel: 'Déplacer 3 fichier(s)' },
    },
  ];
  it.each(cases)('$name', ({ plan: shown, busy, expected }) => {
    const { preview: _preview, ...flags } = organizationView(shown, busy, fr);
    expect(flags).toEqual(expected);
  });

  it('closing gestures reach onClose only when not busy', () => {
    for (const [busy, calls] of [[false, 1], [true, 0]] as const) {
      let closed = 0;
      organizationCloseHandler(busy, () => (closed += 1))();
      expect(closed, `busy ${busy}`).toBe(calls);
    }
  });
});

describe('organisation preview', () => {
  const cases: Array<{
    name: string;
    plan: OrganizationPlan;
    rows: number;
    more: string | null;
    empty: string | null;
    skipped: string | null;
    conflictHeading: string | null;
    listedConflicts: number;
    heading: string;
  }> = [
    { name: '12 moves are all listed', plan: plan(12), rows: 12, more: null, empty: null, skipped: null, conflictHeading: null, listedConflicts: 0, heading: '12 déplacement(s) prévu(s)' },
    { name: '13 moves list 12 and +1', plan: plan(13), rows: 12, more: '+1', empty: null, skipped: null, conflictHeading: null, listedConflicts: 0, heading: '13 déplacement(s) prévu(s)' },
    { name: 'no move shows the empty line', plan: plan(0), rows: 0, more: null, empty: 'Aucun fichier disponible à déplacer.', skipped: null, conflictHeading: null, listedConflicts: 0, heading: '0 déplacement(s) prévu(s)' },
    {
      name: 'skipped folders and unavailable items add up',
      plan: plan(1, { skippedFolders: 2, skippedUnavailable: 1 }),
      rows: 1, more: null, empty: null, skipped: '3 élément(s) ignoré(s)', conflictHeading: null, listedConflicts: 0, heading: '1 déplacement(s) prévu(s)',
    },
    {
      name: 'only unavailable items skipped',
      plan: plan(1, { skippedUnavailable: 4 }),
      rows: 1, more: null, empty: null, skipped: '4 élément(s) ignoré(s)', conflictHeading: null, listedConflicts: 0, heading: '1 déplacement(s) prévu(s)',
    },
    {
      name: '5 conflicts are all listed',
      plan: plan(2, { conflicts: conflicts(5) }),
      rows: 2, more: null, empty: null, skipped: null, conflictHeading: '5 conflit(s) à résoudre avant le déplacement', listedConflicts: 5, heading: '2 déplacement(s) prévu(s)',
    },
    {
      name: '7 conflicts are counted but 5 listed',
      plan: plan(2, { conflicts: conflicts(7) }),
      rows: 2, more: null, empty: null, skipped: null, conflictHeading: '7 conflit(s) à résoudre avant le déplacement', listedConflicts: 5, heading: '2 déplacement(s) prévu(s)',
    },
    {
      name: 'a nonsense negative count is not shown as skipped',
      plan: plan(1, { skippedFolders: -1, skippedUnavailable: 0 }),
      rows: 1, more: null, empty: null, skipped: null, conflictHeading: null, listedConflicts: 0, heading: '1 déplacement(s) prévu(s)',
    },
  ];
  it.each(cases)('$name', (c) => {
    const preview = organizationView(c.plan, false, fr).preview;
    expect(preview).not.toBeNull();
    expect({
      rows: preview?.shownMoves.length,
      more: preview?.moreMovesText,
      empty: preview?.nothingToMoveText,
      skipped: preview?.skippedText,
      conflictHeading: preview?.conflictHeading,
      listedConflicts: preview?.shownConflicts.length,
      heading: preview?.previewHeading,
    }).toEqual({
      rows: c.rows,
      more: c.more,
      empty: c.empty,
      skipped: c.skipped,
      conflictHeading: c.conflictHeading,
      listedConflicts: c.listedConflicts,
      heading: c.heading,
    });
  });

  it('keeps plan order and the first conflicts', () => {
    const preview = organizationView(plan(14, { conflicts: conflicts(6) }), false, fr).preview;
    expect(preview?.shownMoves.map((m) => m.itemId)).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]);
    expect(preview?.moreMovesText).toBe('+2');
    expect(preview?.shownConflicts).toEqual(conflicts(5));
    expect(preview?.destinationPath).toBe('D:\\Rangement');
  });

  it('has no preview without a plan', () => {
    expect(organizationView(null, false, fr).preview).toBeNull();
  });

  it('speaks English when asked', () => {
    const view = organizationView(plan(2, { skippedFolders: 1, conflicts: conflicts(1) }), false, en);
    expect([view.confirmLabel, view.preview?.previewHeading, view.preview?.skippedText, view.preview?.conflictHeading]).toEqual([
      'Move 2 file(s)',
      '2 planned move(s)',
      '1 skipped item(s)',
      'Resolve 1 conflict(s) before moving',
    ]);
  });
});
