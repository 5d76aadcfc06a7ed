/**
 * The script interface that the desktop shell injects into the page as
 * `window.__KORVANE__` before any page script runs. The GTK/WebKitGTK shell
 * and the loopback test harness both implement it; the page reaches the shell
 * through nothing else (see shell.ts).
 *
 * Wire form. Every call crosses as one JSON text {"cmd": name, "args": object}.
 * The native side answers with JSON text: on success the result (the text
 * "null" when there is none); on failure a JSON value, either the AppError
 * object of a command that failed or a JSON string for a refusal by the shell
 * itself (unknown command, operation not permitted, argument not decodable).
 * `invoke` resolves with the parsed success value and rejects with the parsed
 * failure value, unchanged; only a failure of the transport itself rejects
 * with an Error.
 *
 * Names. Application commands go by their own names ("initialize_app") with
 * their record under `input`. Shell operations go by "plugin:NAME|OPERATION";
 * the shell lets through only the nine of the window's capability:
 *   plugin:dialog|open      {options: ShellOpenDialogOptions}  -> string | string[] | null
 *   plugin:dialog|save      {options: ShellSaveDialogOptions}  -> string | null
 *   plugin:event|listen     {event}                            -> number (listener id)
 *   plugin:event|unlisten   {event, eventId}                   -> null
 *   plugin:window|minimize, plugin:window|toggle_maximize,
 *   plugin:window|close, plugin:window|start_dragging {label}  -> null
 *   plugin:window|is_maximized                        {label}  -> boolean
 *
 * Events. `listen` keeps the handler on the page side and asks the shell for
 * the event with plugin:event|listen; every event of that name then reaches
 * the handler as its parsed JSON payload. How the native side hands an event
 * to the shim is the shim's own matter. Besides the back end's korvane://
 * events the shell sends the window events of ShellWindowEventName.
 */

export interface ShellDialogFilter {
  name: string;
  /** Extensions without the dot. */
  extensions: string[];
}

export interface ShellOpenDialogOptions {
  title: string;
  multiple: boolean;
  directory: boolean;
  filters?: ShellDialogFilter[];
  defaultPath?: string;
}

export interface ShellSaveDialogOptions {
  title: string;
  filters?: ShellDialogFilter[];
  defaultPath?: string;
}

/** Window events the shell sends for the window `main`. */
export type ShellWindowEventName =
  | 'shell://window-resized' // {width, height} in physical pixels
  | 'shell://drag-enter' // {paths, position}
  | 'shell://drag-over' // {position}
  | 'shell://drag-drop' // {paths, position}
  | 'shell://drag-leave'; // null

export interface ShellDragPayload {
  paths?: string[];
  position?: { x: number; y: number };
}

export interface KorvaneShell {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /**
   * True when the shell itself puts the text of every copy_path_payload
   * answer on the system clipboard before the page receives it (the GTK
   * window: WebKit refuses a page's clipboard write made after an awaited
   * answer, the user's gesture being over). Absent in the harness, whose
   * page writes the clipboard itself.
   */
  readonly copiesPaths?: boolean;
  /** Resolves once the shell granted the subscription; the returned function ends it. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __KORVANE__?: KorvaneShell;
  }
}
