import {
  ArchiveRestore,
  Database,
  ExternalLink,
  FolderOpen,
  Languages,
  LockKeyhole,
  MonitorCog,
  RotateCcw,
  Save,
  SlidersHorizontal,
  type LucideIcon,
} from 'lucide-react';
import { appMetadata, type Settings, type UpdateSettingsInput } from '../../bridge';
import { ModalDialog } from '../../components';
import { useEffect, useState } from 'react';
import { translate, useI18n, type Translate } from '../../i18n';
import { REPOSITORY_HOST_TITLE } from '../../root';
import { ChoiceControl, SectionHeading, SettingRow } from './settingsControls';
import {
  aboutLine,
  behaviorToggles,
  dataActions,
  indexingToggles,
  languageChange,
  languageChoices,
  lockBoxView,
  SETTINGS_DIALOG_WIDTH,
  themeChange,
  themeChoices,
  toggleChange,
  toggleValue,
  type DataAction,
  type ToggleSetting,
} from './settingsModel';
import './settings.css';

export interface SettingsDialogProps {
  open: boolean;
  /** The settings store's record; the dialog keeps no copy, so a refused change shows the old value. */
  settings: Settings;
  saving: boolean;
  /** One change per call, sent as soon as a control is used. */
  onUpdate: (change: UpdateSettingsInput) => void;
  onCreateBackup: () => void;
  onRestoreBackup: () => void;
  onOpenDataDirectory: () => void;
  onRebuildIndex: () => void;
  onOpenRepository: () => void;
  passwordConfigured: boolean;
  onManagePassword: () => void;
  onLockNow: () => void;
  onClose: () => void;
}

const dataIcons: Readonly<Record<DataAction, LucideIcon>> = {
  createBackup: Save,
  restoreBackup: ArchiveRestore,
  openDataDirectory: FolderOpen,
  rebuildIndex: RotateCcw,
};

export function SettingsDialog(props: SettingsDialogProps) {
  const { t } = useI18n();
  // The language it was opened in: a change from it is announced, since a
  // screen reader keeps the names it has already read.
  const [openedIn, setOpenedIn] = useState<string | null>(null);
  const language = props.settings.language;
  useEffect(() => {
    setOpenedIn((current) => (props.open ? (current ?? language) : null));
  }, [props.open, language]);
  const languageNotice = props.open && openedIn !== null && openedIn !== language ? t('settings.languageChanged') : '';
  return (
    <ModalDialog
      open={props.open}
      title={t('settings.title')}
      description={t('settings.subtitle')}
      onClose={props.onClose}
      maxWidth={SETTINGS_DIALOG_WIDTH}
    >
      <SettingsDialogBody {...props} t={t} languageNotice={languageNotice} />
    </ModalDialog>
  );
}

/**
 * The dialog's content without the frame. It uses no hooks: everything shown
 * comes from its inputs, so a language change elsewhere relabels it at once.
 */
export function SettingsDialogBody({
  settings,
  saving,
  onUpdate,
  onCreateBackup,
  onRestoreBackup,
  onOpenDataDirectory,
  onRebuildIndex,
  onOpenRepository,
  passwordConfigured,
  onManagePassword,
  onLockNow,
  t,
  languageNotice = '',
}: SettingsDialogProps & { t: Translate; languageNotice?: string }) {
  const lockBox = lockBoxView(passwordConfigured);
  const about = aboutLine(appMetadata, t('settings.localOnly'));
  const dataHandlers: Readonly<Record<DataAction, () => void>> = {
    createBackup: onCreateBackup,
    restoreBackup: onRestoreBackup,
    openDataDirectory: onOpenDataDirectory,
    rebuildIndex: onRebuildIndex,
  };
  const toggleRows = (toggles: readonly ToggleSetting[]) =>
    toggles.map((toggle) => (
      <SettingRow
        key={toggle.key}
        label={t(toggle.labelKey)}
        description={t(toggle.descriptionKey)}
        checked={toggleValue(settings, toggle)}
        onToggle={() => onUpdate(toggleChange(settings, toggle))}
      />
    ));

  return (
    // One fieldset so a pending save disables every control at once; the
    // frame's close button lies outside it and stays usable.
    <fieldset className="settings-body" disabled={saving} aria-busy={saving}>
      <section className="settings-section">
        <SectionHeading icon={MonitorCog}>{t('settings.theme')}</SectionHeading>
        <ChoiceControl
          label={t('settings.theme')}
          options={themeChoices.map((choice) => ({ ...choice, label: t(choice.labelKey) }))}
          value={settings.theme}
          onChoose={(theme) => onUpdate(themeChange(theme))}
        />
      </section>

      <section className="settings-section">
        <SectionHeading icon={Languages}>{t('settings.language')}</SectionHeading>
        <ChoiceControl
          label={t('settings.language')}
          // Each language is named in itself, as a reader of it looks for it.
          options={languageChoices.map((choice) => ({
            ...choice,
            label: translate(choice.value, choice.labelKey),
            lang: choice.value,
          }))}
          value={settings.language}
          onChoose={(language) => onUpdate(languageChange(language))}
        />
        <p className="sr-only" role="status" lang={settings.language}>
          {languageNotice}
        </p>
      </section>

      <section className="settings-section">
        <SectionHeading icon={RotateCcw}>{t('settings.indexing')}</SectionHeading>
        <div className="settings-rows">{toggleRows(indexingToggles)}</div>
      </section>

      <section className="settings-section">
        <SectionHeading icon={SlidersHorizontal}>{t('settings.behavior')}</SectionHeading>
        <div className="settings-rows">{toggleRows(behaviorToggles)}</div>
      </section>

      <section className="settings-section is-wide">
        <SectionHeading icon={LockKeyhole}>{t('settings.security')}</SectionHeading>
        <div className="settings-lock-box">
          <div className="settings-lock-text">
            <p className="settings-lock-title">{t(lockBox.titleKey)}</p>
            <p className="settings-lock-warning">{t('auth.localGateWarning')}</p>
          </div>
          <div className="settings-lock-actions">
            {lockBox.showLockNow && (
              <button type="button" className="settings-button is-secondary" onClick={onLockNow}>
                {t('auth.lockNow')}
              </button>
            )}
            <button type="button" className="settings-button is-primary" onClick={onManagePassword}>
              {t(lockBox.actionKey)}
            </button>
          </div>
        </div>
      </section>

      <section className="settings-section is-wide">
        <SectionHeading icon={Database}>{t('settings.data')}</SectionHeading>
        <div className="settings-data-grid">
          {dataActions.map(({ action, labelKey }) => {
            const Icon = dataIcons[action];
            return (
              <button key={action} type="button" className="settings-data-button" onClick={dataHandlers[action]}>
                <Icon size={16} strokeWidth={1.8} aria-hidden="true" />
                <span>{t(labelKey)}</span>
              </button>
            );
          })}
        </div>
      </section>

      <section className="settings-section is-wide settings-about">
        <div className="settings-about-text">
          <p className="settings-about-heading">{about.heading}</p>
          <p className="settings-about-details">{about.details}</p>
        </div>
        <button
          type="button"
          className="settings-about-link"
          title={appMetadata.urls.repository}
          onClick={onOpenRepository}
        >
          <ExternalLink size={14} aria-hidden="true" />
          <span>{REPOSITORY_HOST_TITLE}</span>
        </button>
      </section>
    </fieldset>
  );
}
