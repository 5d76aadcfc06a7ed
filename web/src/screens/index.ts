// The title bar, the screens that fill the window and the toast stack. The
// loading, error and lock screens carry their own title bar; on the ready
// phase ReadyScreen frames the welcome screen or the library view with the
// title bar and the toasts.
export { ErrorScreen, type ErrorScreenProps } from './ErrorScreen';
export { KorvaneLogo, logoDataUrl, type KorvaneLogoProps } from './KorvaneLogo';
export { LoadingScreen } from './LoadingScreen';
export { LockScreen, type LockScreenProps } from './LockScreen';
export { PASSWORD_MAX_LENGTH, PASSWORD_MIN_LENGTH, canSubmitUnlock, submitUnlock } from './lockScreenModel';
export { ReadyScreen, type ReadyScreenProps } from './ReadyScreen';
export { TitleBar, type TitleBarProps } from './TitleBar';
export {
  DRAG_REGION_ATTRIBUTE,
  doubleClickToggles,
  followWindowState,
  isWithinButton,
  runWindowAction,
  startsWindowDrag,
  windowButtons,
  type ElementLike,
  type PressLike,
  type WindowAction,
  type WindowActionSink,
  type WindowButton,
  type WindowButtonIcon,
  type WindowFollowOperations,
  type WindowOperations,
} from './titleBarModel';
export { ToastList, ToastStack, type ToastListProps } from './ToastStack';
export {
  TOAST_LIFETIME_MS,
  createToastTimers,
  toastDescription,
  toneLook,
  type TimerApi,
  type ToastIcon,
  type ToastTimers,
  type ToneLook,
} from './toastModel';
export { useTitleBarState, type TitleBarState, type TitleBarStateOptions } from './useTitleBarState';
export { useToastTimers } from './useToastTimers';
export { WelcomeScreen, type WelcomeScreenProps } from './WelcomeScreen';
