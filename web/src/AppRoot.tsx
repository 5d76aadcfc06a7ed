// The one component the page mounts: start-up, the back end's events, the
// keyboard, the screen of the moment and, on the ready screen, the dialog host.
import { memo, useEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from 'react';
import { useStore } from 'zustand';
import { useShallow } from 'zustand/react/shallow';
import {
  applyDocumentMetadata,
  chooseScreen,
  createGestures,
  createKeyboardHandler,
  eventHandlers,
  subscribeTogether,
  type Gestures,
  type RootScreen,
} from './app';
import { appEvents, isInsideShell, windowControls } from './bridge';
import { DialogHost } from './DialogHost';
import { translatorFor, useI18n } from './i18n';
import { ItemGesturesContext } from './items';
import { LibraryView } from './library';
import {
  buildBreadcrumbs,
  createRootActions,
  createRootState,
  defaultRootDependencies,
  type RootStateStore,
  statistics,
} from './root';
import { ErrorScreen, LoadingScreen, LockScreen, ReadyScreen, WelcomeScreen } from './screens';
import { SidebarGesturesContext } from './sidebar';
import {
  libraryStore,
  selectionStore,
  uiStore,
  useLibraryStore,
  useSelectionStore,
  useSettingsStore,
  useUiStore,
  useVirtualFolderStore,
  virtualFolderStore,
} from './stores';
import { useDebouncedValue, useThemeEffect } from './theme';

/** Everything a root owns for its life: its view state, its actions and its gestures. */
function createRootController() {
  const state = createRootState();
  const dependencies = defaultRootDependencies(state);
  const { library, folders, settings } = dependencies.stores;
  const actions = createRootActions(dependencies);
  // Built from the stores at the moment of the click: the trail on screen is the same one.
  const breadcrumbs = () =>
    buildBreadcrumbs({
      scope: library.getState().scope,
      directoryTitle: state.getState().directoryTitle,
      history: state.getState().navigationHistory,
      tags: library.getState().tags,
      folders: folders.getState().folders,
      t: translatorFor(settings.getState().settings.language),
    });
  const gestures = createGestures({ state, stores: dependencies.stores, actions, breadcrumbs });
  return { state, actions, gestures };
}

export function AppRoot() {
  // Whether the shell injected its bridge cannot change while the page lives.
  const [insideShell] = useState(isInsideShell);
  const [controller] = useState(createRootController);
  const { state, actions, gestures } = controller;
  const searchInputRef = useRef<HTMLInputElement>(null);

  useThemeEffect();
  const { language, t } = useI18n();
  // Read when a late failure comes, so the phase alone decides when folders reload.
  const textRef = useRef(t);
  useEffect(() => {
    textRef.current = t;
  }, [t]);

  const unlock = useStore(
    state,
    useShallow((s) => ({ busy: s.unlockBusy, error: s.unlockError })),
  );
  // The list's own slices are read by the library pane and the dialogs' by
  // their host; the root reads what chooses the screen and drives the queries.
  const library = useLibraryStore(
    useShallow((s) => ({
      phase: s.phase,
      bootstrap: s.bootstrap,
      initializationError: s.initializationError,
      query: s.query,
      scope: s.scope,
      sort: s.sort,
    })),
  );

  const delayedQuery = useDebouncedValue(library.query);
  const stats = statistics(library.bootstrap);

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

  const screen = chooseScreen({ insideShell, phase: library.phase, bootstrap: library.bootstrap, stats });

  if (screen === 'loading') {
    return (
      <ScreenFrame screen={screen}>
        <LoadingScreen />
      </ScreenFrame>
    );
  }
  if (screen === 'error') {
    return (
      <ScreenFrame screen={screen}>
        <ErrorScreen error={library.initializationError} onRetry={gestures.onRetryInitialize} />
      </ScreenFrame>
    );
  }
  if (screen === 'locked') {
    return (
      <ScreenFrame screen={screen}>
        <LockScreen
          busy={unlock.busy}
          error={unlock.error}
          onUnlock={gestures.onUnlock}
          onWindowError={gestures.onWindowError}
        />
      </ScreenFrame>
    );
  }

  return (
    <ScreenFrame screen={screen}>
      <ReadyScreen onWindowError={gestures.onWindowError}>
        {screen === 'welcome' ? (
          <WelcomeScreen
            onAddFolder={gestures.onAddFolder}
            onAddFiles={gestures.onAddFiles}
            onRestoreBackup={gestures.onRestoreBackup}
            onOpenSettings={gestures.onOpenSettings}
          />
        ) : (
          <GesturesProvider gestures={gestures}>
            <LibraryPane state={state} gestures={gestures} searchInputRef={searchInputRef} />
          </GesturesProvider>
        )}

        <DialogHost state={state} actions={actions} gestures={gestures} />
      </ReadyScreen>
    </ScreenFrame>
  );
}

interface LibraryPaneProps {
  state: RootStateStore;
  gestures: Gestures;
  searchInputRef: RefObject<HTMLInputElement | null>;
}

/**
 * The library view fed from the stores' slices it shows: a toast, a dialog or a
 * scan's progress re-renders the root, never the list.
 */
const LibraryPane = memo(function LibraryPane({ state, gestures, searchInputRef }: LibraryPaneProps) {
  const { t } = useI18n();
  const library = useLibraryStore(
    useShallow((s) => ({
      bootstrap: s.bootstrap,
      items: s.items,
      tags: s.tags,
      totalItems: s.totalItems,
      scope: s.scope,
      sort: s.sort,
      query: s.query,
      parsedSearch: s.parsedSearch,
      isQuerying: s.isQuerying,
      queryError: s.queryError,
      nextCursor: s.nextCursor,
      indexerStatus: s.indexerStatus,
    })),
  );
  const view = useStore(
    state,
    useShallow((s) => ({
      directoryTitle: s.directoryTitle,
      navigationHistory: s.navigationHistory,
      dropActive: s.dropActive,
      // A scan whose dialog is closed shows in the sidebar until it ends.
      progress: s.summary === null ? s.progress : null,
    })),
  );
  const scanDialogOpen = useUiStore((s) => s.activeDialog === 'scanProgress');
  const selectedIds = useSelectionStore((s) => s.selectedIds);
  const compactRows = useUiStore((s) => s.compactRows);
  const openOnDoubleClick = useSettingsStore((s) => s.settings.behavior.openOnDoubleClick);
  const folders = useVirtualFolderStore((s) => s.folders);
  const stats = statistics(library.bootstrap);
  const breadcrumbs = useMemo(
    () =>
      buildBreadcrumbs({
        scope: library.scope,
        directoryTitle: view.directoryTitle,
        history: view.navigationHistory,
        tags: library.tags,
        folders,
        t,
      }),
    [library.scope, view.directoryTitle, view.navigationHistory, library.tags, folders, t],
  );

  return (
    <LibraryView
      items={library.items}
      tags={library.tags}
      folders={folders}
      stats={stats}
      totalItems={library.totalItems}
      scope={library.scope}
      sort={library.sort}
      query={library.query}
      parsedSearch={library.parsedSearch}
      loading={library.isQuerying}
      error={library.queryError}
      nextCursor={library.nextCursor}
      indexerStatus={library.indexerStatus}
      scanActivity={scanDialogOpen ? null : view.progress}
      selectedIds={selectedIds}
      directoryTitle={view.directoryTitle}
      breadcrumbs={breadcrumbs}
      compactRows={compactRows}
      openOnDoubleClick={openOnDoubleClick}
      searchInputRef={searchInputRef}
      dropActive={view.dropActive}
      onQueryChange={gestures.onQueryChange}
      onSortChange={gestures.onSortChange}
      onNavigateBack={gestures.onNavigateBack}
      onNavigateBreadcrumb={gestures.onNavigateBreadcrumb}
      onClearSelection={gestures.onClearSelection}
      onAddFiles={gestures.onAddFiles}
      onAddFolder={gestures.onAddFolder}
      onEditSelectedTags={gestures.onEditSelectedTags}
      onAssignSelectedFolder={gestures.onAssignSelectedFolder}
      onFavoriteSelected={gestures.onFavoriteSelected}
      onOrganizeSelected={gestures.onOrganizeSelected}
      onRemoveSelected={gestures.onRemoveSelected}
    />
  );
});

/**
 * Hands the root's one gestures object, built once, to the folders that read
 * their part of it: a row calls its gesture with no parent passing it on.
 */
function GesturesProvider({ gestures, children }: { gestures: Gestures; children: ReactNode }) {
  return (
    <ItemGesturesContext value={gestures}>
      <SidebarGesturesContext value={gestures}>{children}</SidebarGesturesContext>
    </ItemGesturesContext>
  );
}

/** Names the screen on the page (for the window's own checks); it takes no room of its own. */
function ScreenFrame({ screen, children }: { screen: RootScreen; children: ReactNode }) {
  return (
    <div className="app-root" data-screen={screen}>
      {children}
    </div>
  );
}
