import { Tag as TagGlyph } from 'lucide-react';
import { ipcClient, type Tag } from '../../bridge';
import { IsolatedName, ModalDialog } from '../../components';
import { useI18n } from '../../i18n';
import { TagIcon } from '../../sidebar/TagIcon';
import { EDIT_TAGS_DIALOG_WIDTH } from './tagDialogsModel';
import { useEditTagsState } from './useTagDialogs';
import './tags.css';

export interface EditTagsDialogProps {
  open: boolean;
  /** The selected items, in the selection's order. */
  itemIds: readonly number[];
  tags: readonly Tag[];
  /** After a change went through; the caller refreshes the library. */
  onComplete: () => void;
  onClose: () => void;
}

export function EditTagsDialog({ open, itemIds, tags, onComplete, onClose }: EditTagsDialogProps) {
  const { t } = useI18n();
  const { ticked, error, enabled, toggle, change } = useEditTagsState({ open, itemIds, tags, onComplete, onClose, client: ipcClient });

  const footer = (
    <>
      <button type="button" className="tags-dialog-button is-secondary" disabled={!enabled} onClick={() => void change('remove')}>
        {t('tag.remove')}
      </button>
      <button type="button" className="tags-dialog-button is-primary" disabled={!enabled} onClick={() => void change('assign')}>
        {t('tag.assign')}
      </button>
    </>
  );

  return (
    <ModalDialog
      open={open}
      title={t('item.editTags')}
      description={t('tag.selectionDescription', { count: itemIds.length })}
      footer={footer}
      onClose={onClose}
      maxWidth={EDIT_TAGS_DIALOG_WIDTH}
    >
      <div className="tags-dialog-form">
        {tags.length === 0 ? (
          <div className="tags-dialog-empty">
            <TagGlyph size={24} aria-hidden="true" />
            <p>{t('tag.noneAvailable')}</p>
          </div>
        ) : (
          <fieldset className="tags-dialog-group">
            <legend className="sr-only">{t('sidebar.tags')}</legend>
            <div className="tags-dialog-tag-list">
              {tags.map((tag) => (
                <label key={tag.id} className="tags-dialog-row tags-dialog-tag-row">
                  <input
                    type="checkbox"
                    className="tags-dialog-check"
                    checked={ticked.includes(tag.id)}
                    onChange={() => toggle(tag.id)}
                  />
                  <span className="tags-dialog-tag-badge" style={{ backgroundColor: tag.color }} aria-hidden="true">
                    <TagIcon icon={tag.icon} size={13} />
                  </span>
                  <IsolatedName className="tags-dialog-tag-name" name={tag.name} />
                </label>
              ))}
            </div>
          </fieldset>
        )}
        {error !== null && (
          <p className="tags-dialog-change-error" role="alert">
            {error.message}
          </p>
        )}
      </div>
    </ModalDialog>
  );
}
