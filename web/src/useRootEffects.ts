// The root's effects for the life of the page: the theme, the document's
// language, the back end's events, start-up (with the repair or update the
// open runs, followed while it runs) and its repair notice, the folder list behind the lock,
// the first page of each query and the one key listener.
import { useEffect, useRef, type RefObject } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { applyDocumentMetadata, createKeyboardHandler, eventHandlers, subscribeTogether } from './app';
import { appEvents, windowControls } from './bridge';
import { useI18n } from './i18n';
import type { RootActions, RootStateStore } from './root';
import { libraryStore, selectionStore, uiStore, useLibraryStore, virtualFolderStore } from './stores';
import { useDebouncedValue, useThemeEffect } from './theme';

export interface RootEffectSources {
  insideShell: boolean;
  state: RootStateStore;
  actions: RootActions;
  /** Focused by Ctrl+F. */
  searchInputRef: RefObject<HTMLInputElement | null>;
}

export function useRootEffects({ insideShell, state, actions, searchInputRef }: RootEffectSources): void {
  useThemeEffect();
  const { language, t } = useI18n();
  // Read when a late failure comes, so the phase alone decides when folders reload.
  const textRef = useRef(t);
  useEffect(() => {
    textRef.current = t;
  }, [t]);

  const library = useLibraryStore(
    useShallow((s) => ({ phase: s.phase, query: s.query, scope: s.scope, sort: s.sort })),
  );
  const delayedQuery = useDebouncedValue(library.query);

  // The page's language, title and description follow the settings.
  useEffect(() => {
    applyDocumentMetadata(document, language);
  }, [language]);

  // The back end's events and the files dragged from the system. Renewed on a
  // language change, as the notices they raise speak the language.
  useEffect(() => {
    if (!insideShell) return undefined;
    const handlers = eventHandlers({
      showScanProgress: actions.showScanProgress,
      showScanSummary: actions.showScanSummary,
      setIndexerStatus: (status) => libraryStore.getState().setIndexerStatus(status),
      refreshLibrary: actions.refreshLibrary,
      showErrorToast: actions.showErrorToast,
      setDropActive: (active) => {
        if (state.getState().dropActive !== active) state.setState({ dropActive: active });
      },
      addFilesFromPaths: actions.addFilesFromPaths,
    });
    return subscribeTogether(
      [
        () => appEvents.onScanProgress(handlers.scanProgress),
        () => appEvents.onScanCompleted(handlers.scanCompleted),
        () => appEvents.onWatcherStatusChanged(handlers.watcherStatusChanged),
        () => appEvents.onExternalChangesDetected(handlers.externalChangesDetected),
        () => appEvents.onBackgroundError(handlers.backgroundError),
        () => windowControls.onDragDrop(handlers.dragDrop),
      ],
      (error) => actions.showErrorToast(error),
    );
  }, [insideShell, actions, state, language]);

  // Start-up: the store leaves "idle" before its first await, so the second
  // run of a strict-mode mount starts nothing.
  useEffect(() => {
    if (insideShell && library.phase === 'idle') void libraryStore.getState().initialize();
  }, [insideShell, library.phase]);

  // While the library opens, a repair or an update it runs is shown with its
  // progress instead of a start that seems to hang.
  const opening = insideShell && library.phase === 'initializing';
  useEffect(() => {
    if (!opening) return undefined;
    return actions.followStartupWork();
  }, [opening, actions]);

  // A library the open rebuilt from its rows is said once; later
  // initialisations hand over the same status.
  const integrity = useLibraryStore((s) => s.bootstrap?.database.integrity);
  const repairSaid = useRef(false);
  useEffect(() => {
    if (integrity !== 'recovered' || repairSaid.current) return;
    repairSaid.current = true;
    uiStore.getState().pushToast({
      tone: 'warning',
      title: textRef.current('app.libraryRepaired'),
      description: textRef.current('app.libraryRepairedDetail'),
    });
  }, [integrity]);

  // The folder list follows the lock: emptied behind it, read again once open.
  useEffect(() => {
    if (library.phase === 'locked') {
      virtualFolderStore.getState().clear();
    } else if (library.phase === 'ready' && insideShell) {
      virtualFolderStore
        .getState()
        .refresh()
        .catch((error: unknown) => actions.showErrorToast(error, textRef.current('sidebar.folders')));
    }
  }, [library.phase, insideShell, actions]);

  // The first page follows the delayed search text, the scope and the sort.
  useEffect(() => {
    if (insideShell && library.phase === 'ready') void libraryStore.getState().reloadItems();
  }, [insideShell, library.phase, delayedQuery, library.scope, library.sort]);

  // One key listener for the life of the root.
  useEffect(() => {
    const handle = createKeyboardHandler({
      state,
      stores: { library: libraryStore, selection: selectionStore, ui: uiStore },
      actions,
      focusSearch: () => searchInputRef.current?.focus(),
    });
    const onKeyDown = (event: KeyboardEvent) => {
      handle(event);
    };
    document.addEventListener('keydown', onKeyDown);
    return () => document.removeEventListener('keydown', onKeyDown);
  }, [state, actions]);
}
