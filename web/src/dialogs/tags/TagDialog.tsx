import { Trash2 } from 'lucide-react';
import type { Tag, TagIconName } from '../../bridge';
import { useI18n } from '../../i18n';
import { TagIcon } from '../../sidebar/TagIcon';
import { ChoiceGroup, NamedFormDialog } from './formParts';
import {
  TAG_DIALOG_WIDTH,
  TAG_FORM_ID,
  TAG_NAME_ERROR_ID,
  iconLabel,
  tagDialogHeading,
  tagIconChoices,
} from './tagDialogsModel';
import { useTagDialogState, type TagDialogStateInput } from './useTagDialogs';
import './tags.css';

export interface TagDialogProps extends TagDialogStateInput {
  onRequestDelete: (tag: Tag) => void;
  onClose: () => void;
}

export function TagDialog({ open, tag, tags, onSave, onRequestDelete, onClose }: TagDialogProps) {
  const { t } = useI18n();
  const { form, errorKey, saving, setName, setColor, setIcon, submit } = useTagDialogState({ open, tag, tags, onSave });

  return (
    <NamedFormDialog
      open={open}
      heading={tagDialogHeading(tag, t)}
      maxWidth={TAG_DIALOG_WIDTH}
      formId={TAG_FORM_ID}
      nameLabel={t('tag.name')}
      colorLegend={t('tag.color')}
      name={form.name}
      color={form.color}
      nameErrorKey={errorKey}
      nameErrorId={TAG_NAME_ERROR_ID}
      saving={saving}
      footerStart={
        tag !== null && (
          <button type="button" className="tags-dialog-button is-danger-text tags-dialog-push" onClick={() => onRequestDelete(tag)}>
            <Trash2 size={16} aria-hidden="true" />
            {t('tag.delete')}
          </button>
        )
      }
      onNameChange={setName}
      onColorChange={setColor}
      onSubmit={submit}
      onClose={onClose}
    >
      <IconChoices legend={t('tag.icon')} icon={form.icon} onChoose={setIcon} />
    </NamedFormDialog>
  );
}

interface IconChoicesProps {
  legend: string;
  icon: TagIconName | null;
  onChoose: (icon: TagIconName) => void;
}

function IconChoices({ legend, icon, onChoose }: IconChoicesProps) {
  const { t } = useI18n();
  return (
    <ChoiceGroup
      legend={legend}
      choices={tagIconChoices}
      isChosen={(key) => key === icon}
      labelOf={(key) => iconLabel(t, key)}
      onChoose={onChoose}
      className="tags-dialog-icons"
      choiceClassName="tags-dialog-icon"
      drawChoice={(key) => <TagIcon icon={key} size={17} strokeWidth={1.9} />}
    />
  );
}
