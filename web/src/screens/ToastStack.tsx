import { useMemo } from 'react';
import { CircleAlert, CircleCheck, Info, TriangleAlert, X, type LucideIcon } from 'lucide-react';
import { useI18n } from '../i18n';
import { useUiStore, type Toast } from '../stores';
import { toastDescription, toneLook, type ToastIcon } from './toastModel';
import { useToastTimers } from './useToastTimers';
import './screens.css';

const toneIcons: Readonly<Record<ToastIcon, LucideIcon>> = {
  info: Info,
  success: CircleCheck,
  warning: TriangleAlert,
  danger: CircleAlert,
};

export interface ToastListProps {
  toasts: readonly Toast[];
  onDismiss: (id: string) => void;
}

/** The drawn stack, oldest on top; the timers live in ToastStack. */
export function ToastList({ toasts, onDismiss }: ToastListProps) {
  const { t } = useI18n();
  const closeLabel = t('common.close');
  return (
    // A fixed name: the region is found by it whatever the interface language.
    <section className="toast-stack" aria-label="Notifications">
      {toasts.map((toast) => {
        const look = toneLook(toast.tone);
        const Icon = toneIcons[look.icon];
        const description = toastDescription(toast.description);
        return (
          <div key={toast.id} className="toast animate-toast-enter" role={look.role}>
            <Icon className="toast-icon" size={18} strokeWidth={1.9} style={{ color: `var(${look.colorVar})` }} aria-hidden="true" />
            <div className="toast-text">
              <p className="toast-title">{toast.title}</p>
              {description !== null ? <p className="toast-description">{description}</p> : null}
            </div>
            <button type="button" className="toast-close" aria-label={closeLabel} title={closeLabel} onClick={() => onDismiss(toast.id)}>
              <X size={15} aria-hidden="true" />
            </button>
          </div>
        );
      })}
    </section>
  );
}

/** The UI store's toasts, each dismissed 5 s after it is first drawn. */
export function ToastStack() {
  const toasts = useUiStore((state) => state.toasts);
  const dismissToast = useUiStore((state) => state.dismissToast);
  const ids = useMemo(() => toasts.map((toast) => toast.id), [toasts]);
  useToastTimers(ids, dismissToast);

  return <ToastList toasts={toasts} onDismiss={dismissToast} />;
}
