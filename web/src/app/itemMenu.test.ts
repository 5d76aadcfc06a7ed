import { describe, expect, it } from 'vitest';
import type { ItemStatus, LibraryItem } from '../bridge';
import { translatorFor } from '../i18n';
import { item } from '../stores/testSupport';
import { buildItemMenuEntries, itemMenuLabel, type ItemMenuActions } from './itemMenu';

const t = translatorFor('fr');

function recorder() {
  const calls: Array<[string, unknown]> = [];
  const record = (name: string) => (value: unknown) => {
    calls.push([name, value]);
  };
  const actions: ItemMenuActions = {
    openEntry: record('openEntry'),
    reveal: record('reveal'),
    copyPath: record('copyPath'),
    selectOnly: record('selectOnly'),
    openDialog: record('openDialog'),
    toggleFavorites: (items) => calls.push(['toggleFavorites', items.map((listed) => listed.id)]),
    refreshOneItem: record('refreshOneItem'),
    relink: record('relink'),
    removeIds: record('removeIds'),
  };
  return { calls, actions };
}

const withStatus = (id: number, status: ItemStatus): LibraryItem => ({ ...item(id), status });

describe('item context menu', () => {
  it('lists its entries in order with their labels, separators and the danger mark', () => {
    const entries = buildItemMenuEntries(item(1), [], t, recorder().actions);
    expect(entries.map((entry) => [entry.id, entry.label, !!entry.separatorBefore, !!entry.danger])).toEqual([
      ['open', 'Ouvrir', false, false],
      ['reveal', 'Afficher dans le gestionnaire de fichiers', false, false],
      ['copy', 'Copier le chemin', false, false],
      ['tags', 'Modifier les tags', true, false],
      ['folder', 'Ranger dans un dossier', false, false],
      ['favorite', 'Favoris', false, false],
      ['refresh', 'Actualiser les métadonnées', false, false],
      ['relink', 'Relier à un nouveau chemin', false, false],
      ['remove', 'Retirer de la bibliothèque', true, true],
    ]);
    expect(entries.find((entry) => entry.id === 'copy')?.shortcut).toBe('Ctrl+C');
    expect(entries.every((entry) => entry.icon !== undefined)).toBe(true);
  });

  const disabledCases: Array<[ItemStatus, string[]]> = [
    ['available', ['relink']],
    ['missing', ['open', 'reveal']],
    ['volumeOffline', ['open', 'reveal']],
    ['permissionDenied', ['open', 'reveal']],
  ];
  it.each(disabledCases)('a %s item disables %j', (status, disabled) => {
    const entries = buildItemMenuEntries(withStatus(1, status), [], t, recorder().actions);
    expect(entries.filter((entry) => entry.disabled).map((entry) => entry.id)).toEqual(disabled);
  });

  // [entry, selected ids, calls]
  const selectCases: Array<[string, number[], Array<[string, unknown]>]> = [
    ['open', [], [['openEntry', 5]]],
    ['reveal', [], [['reveal', 5]]],
    ['copy', [], [['copyPath', 5]]],
    ['tags', [2], [['selectOnly', 5], ['openDialog', 'assignTags']]],
    ['tags', [2, 5], [['openDialog', 'assignTags']]],
    ['folder', [], [['selectOnly', 5], ['openDialog', 'assignFolder']]],
    ['folder', [5], [['openDialog', 'assignFolder']]],
    ['favorite', [2, 5], [['toggleFavorites', [5]]]],
    ['refresh', [], [['refreshOneItem', 5]]],
    ['relink', [], [['relink', 5]]],
    ['remove', [7, 5, 2], [['removeIds', [7, 5, 2]]]],
    ['remove', [7, 2], [['removeIds', [5]]]],
  ];
  it.each(selectCases)('%s with selection %j', (id, selectedIds, expected) => {
    const { calls, actions } = recorder();
    const entries = buildItemMenuEntries(withStatus(5, id === 'relink' ? 'missing' : 'available'), selectedIds, t, actions);
    entries.find((entry) => entry.id === id)?.onSelect();
    expect(calls).toEqual(expected);
  });

  it('is named after the item, or "Actions" for an item without a name', () => {
    expect([itemMenuLabel({ name: 'plan.md' }), itemMenuLabel({ name: '' }), itemMenuLabel({ name: '  ' })]).toEqual([
      'plan.md',
      'Actions',
      'Actions',
    ]);
  });

  it('speaks English when asked', () => {
    const entries = buildItemMenuEntries(item(1), [], translatorFor('en'), recorder().actions);
    expect(entries[0]?.label).not.toBe('Ouvrir');
  });
});
