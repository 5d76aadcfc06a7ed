import { useId, type ReactNode } from 'react';
import type { LucideIcon } from 'lucide-react';
import type { ChoiceOption } from './settingsModel';
import './settings.css';

export interface SectionHeadingProps {
  icon: LucideIcon;
  children: ReactNode;
  id?: string;
}

export function SectionHeading({ icon: Icon, children, id }: SectionHeadingProps) {
  return (
    <h3 id={id} className="settings-heading">
      <Icon size={17} strokeWidth={1.9} aria-hidden="true" />
      <span>{children}</span>
    </h3>
  );
}

export interface ChoiceControlProps<V extends string> {
  /** The group's accessible name: the section heading. */
  label: string;
  /** `lang` marks an option written in another language than the page's. */
  options: readonly (ChoiceOption<V> & { label: string; lang?: string })[];
  value: V;
  onChoose: (value: V) => void;
}

export function ChoiceControl<V extends string>({ label, options, value, onChoose }: ChoiceControlProps<V>) {
  return (
    <div className="settings-choice" role="group" aria-label={label}>
      {options.map((option) => {
        const pressed = option.value === value;
        return (
          <button
            key={option.value}
            type="button"
            className={pressed ? 'settings-choice-button is-current' : 'settings-choice-button'}
            aria-pressed={pressed}
            lang={option.lang}
            onClick={() => onChoose(option.value)}
          >
            {option.label}
          </button>
        );
      })}
    </div>
  );
}

export interface ToggleSwitchProps {
  checked: boolean;
  label: string;
  /** Reports the value the user asks for: the opposite of the one shown. */
  onToggle: (next: boolean) => void;
  describedBy?: string;
}

export function ToggleSwitch({ checked, label, onToggle, describedBy }: ToggleSwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      className={checked ? 'settings-switch is-on' : 'settings-switch'}
      aria-checked={checked}
      aria-label={label}
      aria-describedby={describedBy}
      onClick={() => onToggle(!checked)}
    >
      <span className="settings-switch-knob" aria-hidden="true" />
    </button>
  );
}

export interface SettingRowProps {
  label: string;
  description: string;
  checked: boolean;
  onToggle: (next: boolean) => void;
}

export function SettingRow({ label, description, checked, onToggle }: SettingRowProps) {
  const descriptionId = useId();
  return (
    <div className="settings-row">
      <div className="settings-row-text">
        <p className="settings-row-label">{label}</p>
        <p id={descriptionId} className="settings-row-description">
          {description}
        </p>
      </div>
      <ToggleSwitch checked={checked} label={label} describedBy={descriptionId} onToggle={onToggle} />
    </div>
  );
}
