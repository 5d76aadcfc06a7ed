// The front end's only way out of the page.
export { appEvents, type Unsubscribe } from './appEvents';
export * from './constants';
export { KorvaneError, knownErrorCodes, normalizeError } from './errors';
export { fileDialogs, type ChooseDestinationOptions, type ChooseFilesOptions, type DialogFilter } from './fileDialogs';
export { invokeCommand, ipcClient, type IpcClient } from './ipcClient';
export { isInsideShell, shellCopiesPaths } from './shell';
export type * from './types';
export { windowControls, type DragDropEvent, type DragDropType, type WindowSize } from './windowControls';
