import type { MouseEvent } from 'react';
import { Copy, Minus, Square, X, type LucideIcon } from 'lucide-react';
import { appMetadata, isInsideShell, windowControls, type NormalizedError } from '../bridge';
import { useI18n } from '../i18n';
import { KorvaneLogo } from './KorvaneLogo';
import {
  DRAG_REGION_ATTRIBUTE,
  doubleClickToggles,
  startsWindowDrag,
  windowButtons,
  type ElementLike,
  type WindowButtonIcon,
} from './titleBarModel';
import { useTitleBarState } from './useTitleBarState';
import './screens.css';

export interface TitleBarProps {
  /** Called with the normalised error of a failed window action. */
  onWindowError?: (error: NormalizedError) => void;
}

const icons: Readonly<Record<WindowButtonIcon, { icon: LucideIcon; size: number }>> = {
  minimize: { icon: Minus, size: 16 },
  maximize: { icon: Square, size: 13 },
  // Two overlapping squares.
  restore: { icon: Copy, size: 14 },
  close: { icon: X, size: 17 },
};

const dragRegion = { [DRAG_REGION_ATTRIBUTE]: '' };

function elementOf(target: EventTarget | null): ElementLike | null {
  return target !== null && typeof (target as Partial<ElementLike>).hasAttribute === 'function' ? (target as unknown as ElementLike) : null;
}

export function TitleBar({ onWindowError }: TitleBarProps) {
  const { t } = useI18n();
  const { maximized, error, run } = useTitleBarState({ insideShell: isInsideShell(), operations: windowControls, onWindowError });

  const onMouseDown = (event: MouseEvent<HTMLElement>) => {
    if (!startsWindowDrag({ button: event.button, detail: event.detail, target: elementOf(event.target) })) return;
    // A drag the shell refuses leaves the window where it is; there is nothing to report.
    windowControls.startDragging().catch(() => {});
  };

  const onDoubleClick = (event: MouseEvent<HTMLElement>) => {
    if (doubleClickToggles(elementOf(event.target))) run('toggleMaximize');
  };

  return (
    <header className="title-bar" {...dragRegion} onMouseDown={onMouseDown} onDoubleClick={onDoubleClick}>
      <div className="title-bar-brand" {...dragRegion}>
        <KorvaneLogo size={18} className="title-bar-logo" />
        <span className="title-bar-name" {...dragRegion}>
          {appMetadata.productName}
        </span>
      </div>
      <div className="title-bar-spacer" {...dragRegion} />
      <div className="title-bar-controls" role="group" aria-label={appMetadata.productName}>
        {windowButtons(maximized).map((button) => {
          const { icon: Icon, size } = icons[button.icon];
          const label = t(button.labelKey);
          return (
            <button
              key={button.action}
              type="button"
              className={`title-bar-button title-bar-button-${button.icon}`}
              aria-label={label}
              title={label}
              onClick={() => run(button.action)}
            >
              <Icon size={size} strokeWidth={1.8} aria-hidden="true" />
            </button>
          );
        })}
      </div>
      {error ? (
        <div className="sr-only" role="alert">
          {t('titlebar.actionError')}
        </div>
      ) : null}
    </header>
  );
}
