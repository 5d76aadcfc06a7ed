// Pages for the overlay hooks' tests. React renders in the test environment's
// document; the hook is handed elements of a happy-dom window of their own, so
// whatever that window and its document hear was registered by the hook, and
// the record of listeners and frames kept here can be compared whole.
import { act, cleanup } from '@testing-library/react';
import { Window as HappyWindow } from 'happy-dom';

export interface Registration {
  type: string;
  listener: EventListenerOrEventListenerObject | null;
  capture: boolean;
}

function captureOf(options: boolean | AddEventListenerOptions | EventListenerOptions | undefined): boolean {
  return typeof options === 'boolean' ? options : options?.capture === true;
}

/** Keeps the target's listeners that are still registered, in order. */
function recordListeners(target: EventTarget): Registration[] {
  const registrations: Registration[] = [];
  const add = target.addEventListener.bind(target);
  const remove = target.removeEventListener.bind(target);
  target.addEventListener = (type, listener, options) => {
    registrations.push({ type, listener, capture: captureOf(options) });
    add(type, listener, options);
  };
  target.removeEventListener = (type, listener, options) => {
    const capture = captureOf(options);
    const index = registrations.findIndex((entry) => entry.type === type && entry.listener === listener && entry.capture === capture);
    if (index >= 0) registrations.splice(index, 1);
    remove(type, listener, options);
  };
  return registrations;
}

export class HookPage {
  readonly window: Window & typeof globalThis;
  readonly document: Document;
  readonly documentListeners: Registration[];
  readonly windowListeners: Registration[];
  private readonly browser = new HappyWindow({ width: 1240, height: 820 });
  private readonly frames = new Set<number>();

  constructor() {
    this.window = this.browser as unknown as Window & typeof globalThis;
    this.document = this.window.document;
    this.documentListeners = recordListeners(this.document);
    this.windowListeners = recordListeners(this.window);
    const request = this.window.requestAnimationFrame.bind(this.window);
    const cancel = this.window.cancelAnimationFrame.bind(this.window);
    this.window.requestAnimationFrame = (callback) => {
      const id = request((time) => {
        this.frames.delete(id);
        callback(time);
      });
      this.frames.add(id);
      return id;
    };
    this.window.cancelAnimationFrame = (id) => {
      this.frames.delete(id);
      cancel(id);
    };
  }

  /** An element named by its id, for readable expectations; append it to place it on the page. */
  element(tag: string, name: string, attributes: Record<string, string> = {}): HTMLElement {
    const element = this.document.createElement(tag);
    element.id = name;
    for (const [attribute, value] of Object.entries(attributes)) element.setAttribute(attribute, value);
    return element;
  }

  /** The id of the focused element. */
  get focusedName(): string | null {
    return this.document.activeElement?.id ?? null;
  }

  /** Presses a key on the focused element; stopped means the element itself never heard it. */
  press(key: string, shiftKey = false): { prevented: boolean; stopped: boolean } {
    const target = this.document.activeElement ?? this.document.body;
    let heard = false;
    const hear = () => (heard = true);
    target.addEventListener('keydown', hear);
    const event = new this.window.KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true });
    target.dispatchEvent(event);
    target.removeEventListener('keydown', hear);
    return { prevented: event.defaultPrevented, stopped: !heard };
  }

  pointerDown(target: EventTarget): void {
    target.dispatchEvent(new this.window.PointerEvent('pointerdown', { bubbles: true, cancelable: true }));
  }

  windowEvent(type: string): void {
    this.window.dispatchEvent(new this.window.Event(type));
  }

  /** Resizes the window, which also tells its resize listeners. */
  resize(width: number, height = this.window.innerHeight): void {
    this.browser.happyDOM.setViewport({ width, height });
  }

  /** Frames requested and neither run nor cancelled. */
  get pendingFrames(): number {
    return this.frames.size;
  }

  /** Waits for the next animation frame, which runs every frame requested before, and lets React settle. */
  async nextFrame(): Promise<void> {
    await act(() => new Promise<void>((resolve) => this.window.requestAnimationFrame(() => resolve())));
  }

  close(): Promise<void> {
    return this.browser.happyDOM.close();
  }
}

const openPages: HookPage[] = [];

export function openPage(): HookPage {
  const page = new HookPage();
  openPages.push(page);
  return page;
}

/** Unmounts what the test rendered and closes its pages, also after a failed expectation. */
export async function closePages(): Promise<void> {
  cleanup();
  await Promise.all(openPages.splice(0).map((page) => page.close()));
}

/** happy-dom lays nothing out: gives the element the size a browser would measure. */
export function layOut(element: HTMLElement, width: number, height: number): void {
  Object.defineProperty(element, 'offsetWidth', { configurable: true, value: width });
  Object.defineProperty(element, 'offsetHeight', { configurable: true, value: height });
}
