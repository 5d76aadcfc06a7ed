import { LibraryWorkBody, libraryWorkView, ModalDialog } from '../../components';
import type { LibraryWorkProgress } from '../../bridge';
import { useI18n } from '../../i18n';
import { dialogWidths } from '../../theme';

export interface RestoreProgressDialogProps {
  open: boolean;
  /** The last reading of the restore's progress; null before the first. */
  progress: LibraryWorkProgress | null;
}

/** Follows a running restore; it cannot be left, as the restore cannot be stopped. */
export function RestoreProgressDialog({ open, progress }: RestoreProgressDialogProps) {
  const { t } = useI18n();
  const view = libraryWorkView('restore', progress, t);
  return (
    <ModalDialog
      open={open}
      title={view.title}
      description={t('work.restoreDescription')}
      onClose={() => {}}
      maxWidth={dialogWidths.scan}
    >
      <LibraryWorkBody view={view} />
    </ModalDialog>
  );
}
