import type { ReactNode } from 'react';
import type { NormalizedError } from '../bridge';
import { TitleBar } from './TitleBar';
import { ToastStack } from './ToastStack';
import './screens.css';

export interface ReadyScreenProps {
  /** The welcome screen or the library view, with the dialogs and the context menu. */
  children?: ReactNode;
  onWindowError?: (error: NormalizedError) => void;
}

/** The frame of the ready phase: the only screen that draws the toasts. */
export function ReadyScreen({ children, onWindowError }: ReadyScreenProps) {
  return (
    <div className="app-screen app-screen-ready">
      <TitleBar onWindowError={onWindowError} />
      {children}
      <ToastStack />
    </div>
  );
}
