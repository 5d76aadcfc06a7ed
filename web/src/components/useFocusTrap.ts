import { useLayoutEffect, useRef, useState, type RefObject } from 'react';
import { focusableElements, initialFocusChoice, tabMove, trapKeyOf } from './focusTrap';

export interface FocusTrapOptions {
  active: boolean;
  /** Called on Escape, which then reaches no other listener of the page. */
  onEscape?: () => void;
  /** The element to focus first instead of the container's first focusable one. */
  initialFocusRef?: RefObject<HTMLElement | null>;
  /** Give the focus back to the earlier element when the trap ends; true unless told. */
  restoreFocus?: boolean;
}

/**
 * Keeps the keyboard focus inside a container while active. Returns the ref
 * callback that attaches the container; the trap starts once both the flag and
 * the container are there and ends when either goes.
 */
export function useFocusTrap<T extends HTMLElement>(options: FocusTrapOptions): (container: T | null) => void {
  const [container, setContainer] = useState<T | null>(null);
  // Callbacks change identity on every render of the parent; reading them
  // through a ref keeps the trap (and the remembered element) in place.
  const latest = useRef(options);
  useLayoutEffect(() => {
    latest.current = options;
  });

  const { active } = options;
  useLayoutEffect(() => {
    if (!active || container === null) return undefined;
    const ownerDocument = container.ownerDocument;
    const view = ownerDocument.defaultView ?? window;
    const focused = ownerDocument.activeElement;
    const previous = focused instanceof view.HTMLElement ? focused : null;

    const initial = latest.current.initialFocusRef?.current ?? null;
    const focusable = focusableElements(container);
    switch (initialFocusChoice(initial !== null, focusable.length)) {
      case 'initial':
        initial?.focus();
        break;
      case 'first':
        focusable[0]?.focus();
        break;
      case 'container':
        container.focus();
        break;
    }

    const onKeyDown = (event: KeyboardEvent) => {
      const onEscape = latest.current.onEscape;
      const trapKey = trapKeyOf(event.key, onEscape !== undefined);
      if (trapKey === 'escape') {
        event.preventDefault();
        event.stopPropagation();
        onEscape?.();
        return;
      }
      if (trapKey !== 'tab') return;
      // Recomputed on every Tab: the dialog's content may have changed since.
      const elements = focusableElements(container);
      const activeElement = ownerDocument.activeElement;
      const move = tabMove({
        shiftKey: event.shiftKey,
        focusableCount: elements.length,
        activeIndex: elements.findIndex((element) => element === activeElement),
        focusInside: activeElement !== null && container.contains(activeElement),
        focusOnContainer: activeElement === container,
      });
      if (move === 'browser') return;
      event.preventDefault();
      if (move === 'container') container.focus();
      else if (move === 'first') elements[0]?.focus();
      else elements[elements.length - 1]?.focus();
    };
    // Capture on the document: the trap decides before any handler of the page.
    ownerDocument.addEventListener('keydown', onKeyDown, true);
    return () => {
      ownerDocument.removeEventListener('keydown', onKeyDown, true);
      // An opener that left the page in the meantime cannot take the focus back.
      if (latest.current.restoreFocus !== false && previous !== null && previous.isConnected) previous.focus();
    };
  }, [active, container]);

  return setContainer;
}
