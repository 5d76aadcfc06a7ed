// What the list and its rows do, handed down by the root once through a
// context: a row calls the gesture it needs without its parents carrying it.
import { createContext, useContext } from 'react';
import type { RowGestureCallbacks } from './rowGestures';

export interface ItemGestures extends RowGestureCallbacks {
  /** Runs the failed query again. */
  onRetry: () => void;
  onLoadMore: () => void;
}

/** Its value must keep its identity: every row reads it, and a new value re-renders them all. */
export const ItemGesturesContext = createContext<ItemGestures | null>(null);

export function useItemGestures(): ItemGestures {
  const gestures = useContext(ItemGesturesContext);
  if (gestures === null) throw new Error('the item list is rendered outside its gestures');
  return gestures;
}
