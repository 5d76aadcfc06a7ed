// The library screen's pane, fed from the stores' slices it shows.
import { memo, useMemo, type RefObject } from 'react';
import { useStore } from 'zustand';
import { useShallow } from 'zustand/react/shallow';
import { useI18n } from './i18n';
import { LibraryView } from './library';
import { buildBreadcrumbs, statistics, type RootStateStore } from './root';
import { useLibraryStore, useSelectionStore, useSettingsStore, useUiStore, useVirtualFolderStore } from './stores';

export interface LibraryPaneProps {
  state: RootStateStore;
  searchInputRef: RefObject<HTMLInputElement | null>;
}

/**
 * The library view fed from the stores' slices it shows: a toast, a dialog or a
 * scan's progress re-renders the root, never the list.
 */
export const LibraryPane = memo(function LibraryPane({ state, searchInputRef }: LibraryPaneProps) {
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
    />
  );
});
