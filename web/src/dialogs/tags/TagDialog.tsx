import { useRef, type FormEvent } from 'react';
import { Trash2 } from 'lucide-react';
import type { Tag, TagIconName } from '../../bridge';
import { ModalDialog } from '../../components';
import { useI18n } from '../../i18n';
import { TagIcon } from '../../sidebar/TagIcon';
import { ColorSwatches, NameField } from './formParts';
import {
  NAME_MAX_LENGTH,
  TAG_DIALOG_WIDTH,
  TAG_FORM_ID,
  TAG_NAME_ERROR_ID,
  iconLabel,
  tagDialogHeading,
  tagIconChoices,
  type TagSaveRecord,
} from './tagDialogsModel';
import { useTagDialogState } from './useTagDialogs';
import './tags.css';

export interface TagDialogProps {
  open: boolean;
  /** Null creates a tag; a tag is edited. */
  tag: Tag | null;
  /** Every tag of the library, for the duplicate test. */
  tags: readonly Tag[];
  /** Creates or updates; rejects on failure, already reported by the caller. */
  onSave: (record: TagSaveRecord) => Promise<void>;
  onRequestDelete: (tag: Tag) => void;
  onClose: () => void;
}

export function TagDialog({ open, tag, tags, onSave, onRequestDelete, onClose }: TagDialogProps) {
  const { t } = useI18n();
  const nameRef = useRef<HTMLInputElement>(null);
  const { form, errorKey, saving, setName, setColor, setIcon, submit } = useTagDialogState({ open, tag, tags, onSave });
  const onSubmit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    void submit();
  };

  const heading = tagDialogHeading(tag, t);
  const footer = (
    <>
      {tag !== null && (
        <button type="button" className="tags-dialog-button is-danger-text tags-dialog-push" onClick={() => onRequestDelete(tag)}>
          <Trash2 size={16} aria-hidden="true" />
          {t('tag.delete')}
        </button>
      )}
      <button type="button" className="tags-dialog-button is-secondary" onClick={onClose}>
        {t('common.cancel')}
      </button>
      <button type="submit" form={TAG_FORM_ID} className="tags-dialog-button is-primary" disabled={saving} aria-busy={saving || undefined}>
        {t('common.save')}
      </button>
    </>
  );

  return (
    <ModalDialog
      open={open}
      title={heading.title}
      description={heading.description}
      footer={footer}
      onClose={onClose}
      initialFocusRef={nameRef}
      maxWidth={TAG_DIALOG_WIDTH}
    >
      <form id={TAG_FORM_ID} name={TAG_FORM_ID} className="tags-dialog-form" noValidate onSubmit={onSubmit}>
        <NameField
          inputRef={nameRef}
          label={t('tag.name')}
          value={form.name}
          maxLength={NAME_MAX_LENGTH}
          error={errorKey === null ? null : t(errorKey)}
          errorId={TAG_NAME_ERROR_ID}
          onChange={setName}
        />
        <ColorSwatches legend={t('tag.color')} color={form.color} onChoose={setColor} />
        <IconChoices legend={t('tag.icon')} icon={form.icon} onChoose={setIcon} />
      </form>
    </ModalDialog>
  );
}

interface IconChoicesProps {
  legend: string;
  icon: TagIconName | null;
  onChoose: (icon: TagIconName) => void;
}

function IconChoices({ legend, icon, onChoose }: IconChoicesProps) {
  return (
    <fieldset className="tags-dialog-group">
      <legend className="tags-dialog-legend">{legend}</legend>
      <div className="tags-dialog-icons">
        {tagIconChoices.map((key) => {
          const label = iconLabel(key);
          const chosen = key === icon;
          return (
            <button
              key={key}
              type="button"
              className={chosen ? 'tags-dialog-icon is-chosen' : 'tags-dialog-icon'}
              aria-label={label}
              title={label}
              aria-pressed={chosen}
              onClick={() => onChoose(key)}
            >
              <TagIcon icon={key} size={17} strokeWidth={1.9} />
            </button>
          );
        })}
      </div>
    </fieldset>
  );
}
