import { describe, expect, it } from 'vitest';
import type { Settings, UpdateSettingsInput } from '../bridge';
import { createSettingsStore, defaultSettings } from './settingsStore';
import { backendSettings, failure, held } from './testSupport';

function setup() {
  const getSettings = held<void, Settings>();
  const updateSettings = held<UpdateSettingsInput, Settings>();
  const store = createSettingsStore({ getSettings, updateSettings });
  return { store, getSettings, updateSettings };
}

describe('settings store', () => {
  it('starts French with the system theme, not hydrated', () => {
    const { store } = setup();
    expect(store.getState()).toMatchObject({ settings: defaultSettings, isHydrated: false, isSaving: false, error: null });
    expect(defaultSettings).toEqual({
      theme: 'system',
      language: 'fr',
      indexing: {
        watchChanges: true,
        rescanOnStartup: true,
        includeHiddenFiles: false,
        includeSystemFiles: false,
        followReparsePoints: false,
      },
      behavior: { openOnDoubleClick: true, confirmBeforeRemove: true },
      updatedAt: null,
    });
  });

  it('hydrate replaces the settings and clears the error', () => {
    const { store } = setup();
    store.setState({ error: failure('io', 'x').details });
    store.getState().hydrate(backendSettings);
    expect(store.getState()).toMatchObject({ settings: backendSettings, isHydrated: true, error: null });
  });

  it('update sends the patch, is saving meanwhile, stores and returns the answer', async () => {
    const { store, updateSettings } = setup();
    store.setState({ error: failure('io', 'x').details });
    const saving = store.getState().update({ theme: 'dark' });
    expect(updateSettings.inputs()).toEqual([{ theme: 'dark' }]);
    expect(store.getState()).toMatchObject({ isSaving: true, error: null });
    updateSettings.calls[0]!.resolve(backendSettings);
    await expect(saving).resolves.toBe(backendSettings);
    expect(store.getState()).toMatchObject({ settings: backendSettings, isHydrated: true, isSaving: false });
  });

  it('a failed update keeps the settings, stores the normalised error and rethrows', async () => {
    const { store, updateSettings } = setup();
    const saving = store.getState().update({ language: 'en' });
    const refusal = failure('validationFailed', 'Réglage refusé.');
    updateSettings.calls[0]!.reject(refusal);
    await expect(saving).rejects.toBe(refusal);
    expect(store.getState()).toMatchObject({
      settings: defaultSettings,
      isHydrated: false,
      isSaving: false,
      error: refusal.details,
    });
  });

  it.each([
    { name: 'an answer is stored', answer: backendSettings, settings: backendSettings, hydrated: true, error: null },
    {
      name: 'a failure is kept, not thrown',
      answer: 'Le shell a refusé la commande.',
      settings: defaultSettings,
      hydrated: false,
      error: { code: 'unknown', message: 'Le shell a refusé la commande.', recoverable: true, internalCause: null, context: null },
    },
  ])('load: $name', async ({ answer, settings, hydrated, error }) => {
    const { store, getSettings } = setup();
    store.setState({ error: failure('io', 'x').details });
    const loading = store.getState().load();
    expect(store.getState().error).toBeNull();
    if (typeof answer === 'string') getSettings.calls[0]!.reject(answer);
    else getSettings.calls[0]!.resolve(answer);
    await loading;
    expect(store.getState()).toMatchObject({ settings, isHydrated: hydrated, error });
  });

  it('clearError', () => {
    const { store } = setup();
    store.setState({ error: failure('io', 'x').details });
    store.getState().clearError();
    expect(store.getState().error).toBeNull();
  });
});
