// Fields shared by the tag and folder dialogs.
import { useId, type RefObject } from 'react';
import { colorPalette } from '../../bridge';
import { isSwatchChosen } from './tagDialogsModel';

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

export interface ColorSwatchesProps {
  legend: string;
  color: string;
  onChoose: (color: string) => void;
}

export function ColorSwatches({ legend, color, onChoose }: ColorSwatchesProps) {
  return (
    <fieldset className="tags-dialog-group">
      <legend className="tags-dialog-legend">{legend}</legend>
      <div className="tags-dialog-swatches">
        {colorPalette.map((swatch) => {
          const chosen = isSwatchChosen(swatch, color);
          return (
            <button
              key={swatch}
              type="button"
              className={chosen ? 'tags-dialog-swatch is-chosen' : 'tags-dialog-swatch'}
              aria-label={swatch}
              title={swatch}
              aria-pressed={chosen}
              onClick={() => onChoose(swatch)}
            >
              <span className="tags-dialog-swatch-color" style={{ backgroundColor: swatch }} aria-hidden="true" />
            </button>
          );
        })}
      </div>
    </fieldset>
  );
}
