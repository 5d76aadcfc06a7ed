import { FolderInput, FolderTree, Heart, Tag, Trash2, X, type LucideIcon } from 'lucide-react';
import { useI18n, type TranslationKey } from '../i18n';
import { useLibraryGestures } from './libraryGestures';
import { selectionToolbarView } from './libraryViewModel';
import './library.css';

export interface SelectionToolbarProps {
  selectedCount: number;
}

export interface SelectionToolbarCallbacks {
  onEditTags: () => void;
  onAssignFolder: () => void;
  onFavorite: () => void;
  onOrganize: () => void;
  onRemove: () => void;
}

export interface SelectionToolbarAction {
  key: TranslationKey;
  icon: LucideIcon;
  run: () => void;
  danger: boolean;
}

/** The five buttons, left to right, each bound to its own callback. */
export function selectionToolbarActions(callbacks: SelectionToolbarCallbacks): SelectionToolbarAction[] {
  return [
    { key: 'item.editTags', icon: Tag, run: callbacks.onEditTags, danger: false },
    { key: 'folder.action', icon: FolderInput, run: callbacks.onAssignFolder, danger: false },
    { key: 'library.favorites', icon: Heart, run: callbacks.onFavorite, danger: false },
    { key: 'organize.action', icon: FolderTree, run: callbacks.onOrganize, danger: false },
    { key: 'common.remove', icon: Trash2, run: callbacks.onRemove, danger: true },
  ];
}

export function SelectionToolbar({ selectedCount }: SelectionToolbarProps) {
  const { language, t } = useI18n();
  const gestures = useLibraryGestures();
  const view = selectionToolbarView(selectedCount, language, t);
  if (view === null) return null;
  const actions = selectionToolbarActions({
    onEditTags: gestures.onEditSelectedTags,
    onAssignFolder: gestures.onAssignSelectedFolder,
    onFavorite: gestures.onFavoriteSelected,
    onOrganize: gestures.onOrganizeSelected,
    onRemove: gestures.onRemoveSelected,
  });
  return (
    <div className="selection-toolbar" role="toolbar" aria-label={view.label}>
      <span className="selection-toolbar-count">{view.countText}</span>
      <span className="selection-toolbar-separator" aria-hidden="true" />
      {actions.map(({ key, icon: Icon, run, danger }) => (
        <button
          key={key}
          type="button"
          className={danger ? 'selection-toolbar-action selection-toolbar-danger' : 'selection-toolbar-action'}
          title={t(key)}
          onClick={run}
        >
          <Icon size={16} aria-hidden="true" />
          <span>{t(key)}</span>
        </button>
      ))}
      <button type="button" className="selection-toolbar-close" aria-label={t('common.close')} title={t('common.close')} onClick={gestures.onClearSelection}>
        <X size={16} aria-hidden="true" />
      </button>
    </div>
  );
}
