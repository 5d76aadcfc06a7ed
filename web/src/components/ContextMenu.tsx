import { Fragment, type KeyboardEvent, type MouseEvent } from 'react';
import { chooseMenuEntry, isMenuChooseKey, menuIndexOf, menuKeyAction, type ContextMenuEntry } from './contextMenuModel';
import { useContextMenuSession } from './useContextMenuSession';
import './overlays.css';

export interface ContextMenuProps {
  open: boolean;
  /** Window coordinates where the menu should start; it moves inward to fit. */
  x: number;
  y: number;
  /** The menu's accessible name. */
  label: string;
  /** Entries in display order. */
  items: readonly ContextMenuEntry[];
  onClose: () => void;
}

export function ContextMenu({ open, x, y, label, items, onClose }: ContextMenuProps) {
  const { attach, position, activeIndex, markActive, activate } = useContextMenuSession({ open, x, y, items, onClose });
  if (!open) return null;

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (isMenuChooseKey(event.key)) {
      const index = menuIndexOf((event.target as Element).getAttribute('data-menu-index'));
      if (index === null) return;
      // Suppressing the default keeps the button from also firing a click;
      // stopping the event keeps the page's Enter (open the selected item) out.
      event.preventDefault();
      event.stopPropagation();
      chooseMenuEntry(items[index], onClose);
      return;
    }
    const action = menuKeyAction(event.key, items, activeIndex);
    if (action === null) return;
    event.preventDefault();
    event.stopPropagation();
    if (action.kind === 'close') onClose();
    else if (action.kind === 'focus') activate(action.index);
  };
  const suppressBrowserMenu = (event: MouseEvent<HTMLDivElement>) => event.preventDefault();
  // A press on a disabled entry, a separator or the padding would take the
  // focus off the active entry and with it the menu's keys; clicks still fire.
  const keepFocus = (event: MouseEvent<HTMLDivElement>) => event.preventDefault();

  return (
    <div
      ref={attach}
      className="context-menu"
      role="menu"
      aria-label={label}
      style={{ left: position.left, top: position.top }}
      onKeyDown={onKeyDown}
      onContextMenu={suppressBrowserMenu}
      onMouseDown={keepFocus}
    >
      {items.map((item, index) => {
        const Icon = item.icon;
        const classes = ['context-menu-item'];
        if (item.danger) classes.push('is-danger');
        if (index === activeIndex) classes.push('is-active');
        return (
          <Fragment key={item.id}>
            {item.separatorBefore && <div className="context-menu-separator" role="separator" />}
            <button
              type="button"
              role="menuitem"
              className={classes.join(' ')}
              data-menu-index={index}
              tabIndex={index === activeIndex ? 0 : -1}
              // Not the native attribute: a press on a natively disabled button
              // skips the menu's handlers and drops the focus on the page body.
              aria-disabled={item.disabled ? true : undefined}
              onFocus={() => markActive(index)}
              onClick={() => chooseMenuEntry(item, onClose)}
            >
              {Icon && <Icon className="context-menu-icon" size={16} aria-hidden="true" />}
              <span className="context-menu-label">{item.label}</span>
              {item.shortcut && <span className="context-menu-shortcut">{item.shortcut}</span>}
            </button>
          </Fragment>
        );
      })}
    </div>
  );
}
