// Fields shared by the tag and folder dialogs.
import { useId, useRef, type FormEvent, type KeyboardEvent, type ReactNode, type RefObject } from 'react';
import { colorPalette } from '../../bridge';
import { ModalDialog } from '../../components';
import { useI18n, type TranslationKey } from '../../i18n';
import { choiceKeyMove, isSwatchChosen, NAME_MAX_LENGTH, swatchLabel, type DialogHeading } from './tagDialogsModel';

export interface NamedFormDialogProps {
  open: boolean;
  heading: DialogHeading;
  maxWidth: number;
  /** Ties the footer's Save button to the form. */
  formId: string;
  nameLabel: string;
  colorLegend: string;
  name: string;
  color: string;
  nameErrorKey: TranslationKey | null;
  nameErrorId: string;
  /** A save is under way: Save waits and says so. */
  saving: boolean;
  /** Cancel waits as well. */
  cancelDisabled?: boolean;
  /** Footer controls placed before Cancel. */
  footerStart?: ReactNode;
  onNameChange: (name: string) => void;
  onColorChange: (color: string) => void;
  onSubmit: () => Promise<void>;
  onClose: () => void;
  /** Fields under the colours. */
  children?: ReactNode;
}

/** The modal frame of both dialogs: a name, a colour, the dialog's own fields, then Cancel and Save. */
export function NamedFormDialog({
  open,
  heading,
  maxWidth,
  formId,
  nameLabel,
  colorLegend,
  name,
  color,
  nameErrorKey,
  nameErrorId,
  saving,
  cancelDisabled = false,
  footerStart,
  onNameChange,
  onColorChange,
  onSubmit,
  onClose,
  children,
}: NamedFormDialogProps) {
  const { t } = useI18n();
  const nameRef = useRef<HTMLInputElement>(null);
  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    void onSubmit();
  };

  const footer = (
    <>
      {footerStart}
      <button type="button" className="tags-dialog-button is-secondary" disabled={cancelDisabled} onClick={onClose}>
        {t('common.cancel')}
      </button>
      <button type="submit" form={formId} className="tags-dialog-button is-primary" disabled={saving} aria-busy={saving || undefined}>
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
      maxWidth={maxWidth}
    >
      <form id={formId} name={formId} className="tags-dialog-form" noValidate onSubmit={submit}>
        <NameField
          inputRef={nameRef}
          label={nameLabel}
          value={name}
          maxLength={NAME_MAX_LENGTH}
          error={nameErrorKey === null ? null : t(nameErrorKey)}
          errorId={nameErrorId}
          onChange={onNameChange}
        />
        <ColorSwatches legend={colorLegend} color={color} onChoose={onColorChange} />
        {children}
      </form>
    </ModalDialog>
  );
}

export interface NameFieldProps {
  inputRef: RefObject<HTMLInputElement | null>;
  label: string;
  value: string;
  maxLength: number;
  /** The message under the field, or null while there is none. */
  error: string | null;
  errorId: string;
  onChange: (value: string) => void;
}

export function NameField({ inputRef, label, value, maxLength, error, errorId, onChange }: NameFieldProps) {
  const inputId = useId();
  return (
    <div className="tags-dialog-field">
      <label htmlFor={inputId} className="tags-dialog-label">
        {label}
      </label>
      <input
        ref={inputRef}
        id={inputId}
        type="text"
        className="tags-dialog-input"
        value={value}
        maxLength={maxLength}
        autoComplete="off"
        spellCheck={false}
        aria-invalid={error !== null || undefined}
        aria-describedby={error === null ? undefined : errorId}
        onChange={(event) => onChange(event.target.value)}
      />
      {error !== null && (
        <p id={errorId} className="tags-dialog-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

export interface ChoiceGroupProps<T> {
  legend: string;
  choices: readonly T[];
  isChosen: (choice: T) => boolean;
  /** Names the choice, as its tooltip too: said once, with no description repeating it. */
  labelOf: (choice: T) => string;
  onChoose: (choice: T) => void;
  className: string;
  choiceClassName: string;
  drawChoice: (choice: T) => ReactNode;
}

/**
 * Choices that behave as one group of radio buttons: one tab stop (the chosen
 * one, else the first), the arrows move and choose.
 */
export function ChoiceGroup<T>({
  legend,
  choices,
  isChosen,
  labelOf,
  onChoose,
  className,
  choiceClassName,
  drawChoice,
}: ChoiceGroupProps<T>) {
  const legendId = useId();
  const buttons = useRef<(HTMLButtonElement | null)[]>([]);
  const chosenIndex = choices.findIndex(isChosen);
  const stop = chosenIndex < 0 ? 0 : chosenIndex;
  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>, index: number) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const to = choiceKeyMove(event.key, index, choices.length);
    if (to === null) return;
    event.preventDefault();
    onChoose(choices[to] as T);
    buttons.current[to]?.focus();
  };
  return (
    <div className="tags-dialog-group" role="radiogroup" aria-labelledby={legendId}>
      <span className="tags-dialog-legend" id={legendId}>
        {legend}
      </span>
      <div className={className}>
        {choices.map((choice, index) => {
          const chosen = isChosen(choice);
          return (
            <button
              key={String(choice)}
              ref={(element) => {
                buttons.current[index] = element;
              }}
              type="button"
              role="radio"
              className={chosen ? `${choiceClassName} is-chosen` : choiceClassName}
              title={labelOf(choice)}
              aria-checked={chosen}
              tabIndex={index === stop ? 0 : -1}
              onClick={() => onChoose(choice)}
              onKeyDown={(event) => onKeyDown(event, index)}
            >
              {drawChoice(choice)}
            </button>
          );
        })}
      </div>
    </div>
  );
}

export interface ColorSwatchesProps {
  legend: string;
  color: string;
  onChoose: (color: string) => void;
}

export function ColorSwatches({ legend, color, onChoose }: ColorSwatchesProps) {
  const { t } = useI18n();
  return (
    <ChoiceGroup
      legend={legend}
      choices={colorPalette}
      isChosen={(swatch) => isSwatchChosen(swatch, color)}
      labelOf={(swatch) => swatchLabel(t, swatch)}
      onChoose={onChoose}
      className="tags-dialog-swatches"
      choiceClassName="tags-dialog-swatch"
      drawChoice={(swatch) => (
        <span className="tags-dialog-swatch-color" style={{ backgroundColor: swatch }} aria-hidden="true" />
      )}
    />
  );
}
