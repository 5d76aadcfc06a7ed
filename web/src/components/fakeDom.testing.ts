// Just enough of a document and window for the overlay hooks: focus,
// containment, attributes, listeners and animation frames. React itself runs
// on the detached container of the theme's renderHook; these objects are only
// what the hooks are handed.

type Listener = (event: unknown) => void;

interface Registration {
  type: string;
  listener: Listener;
  capture: boolean;
}

class ListenerTarget {
  readonly listeners: Registration[] = [];

  addEventListener(type: string, listener: Listener, options?: boolean | { capture?: boolean }): void {
    this.listeners.push({ type, listener, capture: captureOf(options) });
  }

  removeEventListener(type: string, listener: Listener, options?: boolean | { capture?: boolean }): void {
    const capture = captureOf(options);
    const index = this.listeners.findIndex((entry) => entry.type === type && entry.listener === listener && entry.capture === capture);
    if (index >= 0) this.listeners.splice(index, 1);
  }

  /** Calls every listener of the type with the event. */
  dispatch(type: string, event: unknown): void {
    for (const entry of [...this.listeners]) if (entry.type === type) entry.listener(event);
  }
}

function captureOf(options: boolean | { capture?: boolean } | undefined): boolean {
  return typeof options === 'boolean' ? options : options?.capture === true;
}

export class FakeNode {}

export class FakeElement extends FakeNode {
  readonly children: FakeElement[] = [];
  parentElement: FakeElement | null = null;
  isConnected = true;
  offsetWidth = 0;
  offsetHeight = 0;
  readonly tagName: string;

  constructor(
    readonly ownerDocument: FakeDocument,
    tag: string,
    readonly name: string,
    private readonly attributes: Record<string, string> = {},
  ) {
    super();
    this.tagName = tag.toUpperCase();
  }

  getAttribute(name: string): string | null {
    return Object.hasOwn(this.attributes, name) ? (this.attributes[name] as string) : null;
  }

  hasAttribute(name: string): boolean {
    return Object.hasOwn(this.attributes, name);
  }

  append(...children: FakeElement[]): this {
    for (const child of children) {
      child.parentElement = this;
      this.children.push(child);
    }
    return this;
  }

  contains(other: unknown): boolean {
    for (let node = other instanceof FakeElement ? other : null; node; node = node.parentElement) if (node === this) return true;
    return false;
  }

  /** Only the one selector the menu uses: `[name="value"]`. */
  querySelector(selector: string): FakeElement | null {
    const match = /^\[([\w-]+)="([^"]*)"\]$/.exec(selector);
    if (match === null) throw new Error(`unsupported selector ${selector}`);
    const [, name, value] = match as unknown as [string, string, string];
    const search = (parent: FakeElement): FakeElement | null => {
      for (const child of parent.children) {
        if (child.getAttribute(name) === value) return child;
        const found = search(child);
        if (found) return found;
      }
      return null;
    };
    return search(this);
  }

  focus(): void {
    // Like the browser: a disabled control does not take the focus.
    if (this.hasAttribute('disabled')) return;
    this.ownerDocument.activeElement = this;
  }
}

export class FakeWindow extends ListenerTarget {
  readonly HTMLElement = FakeElement;
  readonly Node = FakeNode;
  innerWidth = 1240;
  innerHeight = 820;
  private readonly frames = new Map<number, () => void>();
  private nextFrame = 1;

  requestAnimationFrame(callback: () => void): number {
    const id = this.nextFrame++;
    this.frames.set(id, callback);
    return id;
  }

  cancelAnimationFrame(id: number): void {
    this.frames.delete(id);
  }

  get pendingFrames(): number {
    return this.frames.size;
  }

  /** Runs the frames requested so far. */
  runFrames(): void {
    const due = [...this.frames.values()];
    this.frames.clear();
    for (const callback of due) callback();
  }
}

export class FakeDocument extends ListenerTarget {
  activeElement: FakeElement | null = null;
  readonly defaultView = new FakeWindow();

  element(tag: string, name: string, attributes?: Record<string, string>): FakeElement {
    return new FakeElement(this, tag, name, attributes);
  }

  /** Dispatches a key press and reports what the listeners did with it. */
  press(key: string, shiftKey = false): { prevented: boolean; stopped: boolean } {
    const outcome = { prevented: false, stopped: false };
    this.dispatch('keydown', {
      key,
      shiftKey,
      preventDefault: () => (outcome.prevented = true),
      stopPropagation: () => (outcome.stopped = true),
    });
    return outcome;
  }

  /** A pointer press on the target, as the document sees it. */
  pointerDown(target: unknown): void {
    this.dispatch('pointerdown', { target });
  }

  /** The name of the focused element, for readable expectations. */
  get focusedName(): string | null {
    return this.activeElement?.name ?? null;
  }
}

/** A fake element handed to code typed for the DOM. */
export function asHtml(element: FakeElement | null): HTMLElement | null {
  return element as unknown as HTMLElement | null;
}
