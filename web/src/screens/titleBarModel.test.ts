import { describe, expect, it } from 'vitest';
import type { NormalizedError } from '../bridge';
import {
  DRAG_REGION_ATTRIBUTE,
  doubleClickToggles,
  followWindowState,
  runWindowAction,
  startsWindowDrag,
  windowButtons,
  type ElementLike,
  type WindowAction,
  type WindowOperations,
} from './titleBarModel';

function element(tagName: string, parent: ElementLike | null = null, marked = false): ElementLike {
  return { tagName, parentElement: parent, hasAttribute: (name) => marked && name === DRAG_REGION_ATTRIBUTE };
}

// The title bar's own tree: a marked header holding the marked name and spacer
// and the unmarked button group with its buttons and their icons.
const header = element('HEADER', null, true);
const name = element('SPAN', header, true);
const spacer = element('DIV', header, true);
const buttonGroup = element('DIV', header);
const closeButton = element('BUTTON', buttonGroup);
const closeIcon = element('svg', closeButton);
const closeIconPath = element('path', closeIcon);

describe('window buttons', () => {
  it('the middle button follows the maximised state', () => {
    expect(windowButtons(false).map((button) => [button.action, button.icon, button.labelKey])).toEqual([
      ['minimize', 'minimize', 'titlebar.minimize'],
      ['toggleMaximize', 'maximize', 'titlebar.maximize'],
      ['close', 'close', 'titlebar.close'],
    ]);
    expect(windowButtons(true)[1]).toEqual({ action: 'toggleMaximize', icon: 'restore', labelKey: 'titlebar.restore' });
  });
});

describe('pressing the title bar', () => {
  const cases: Array<[string, number, number, ElementLike | null, boolean]> = [
    ['primary press on the header', 0, 1, header, true],
    ['primary press on the name', 0, 1, name, true],
    ['primary press on the spacer', 0, 1, spacer, true],
    ['second press of a double click', 0, 2, name, false],
    ['secondary press', 2, 1, header, false],
    ['middle press', 1, 1, header, false],
    ['press on a button inside the marked header', 0, 1, closeButton, false],
    ['press on a button icon', 0, 1, closeIconPath, false],
    ['press on the unmarked button group', 0, 1, buttonGroup, false],
    ['no target', 0, 1, null, false],
  ];
  it.each(cases)('%s', (_name, button, detail, target, drags) => {
    expect(startsWindowDrag({ button, detail, target })).toBe(drags);
  });
});

describe('double click on the title bar', () => {
  const cases: Array<[string, ElementLike | null, boolean]> = [
    ['on the name', name, true],
    ['on the free space', spacer, true],
    ['on the button group between buttons', buttonGroup, true],
    ['on a button', closeButton, false],
    ['on the path of a button icon', closeIconPath, false],
  ];
  it.each(cases)('%s', (_name, target, toggles) => {
    expect(doubleClickToggles(target)).toBe(toggles);
  });
});

const windowError = { code: 'unknown', message: 'The shell does not offer plugin:window|close.' };

class FakeWindow implements WindowOperations {
  calls: string[] = [];
  maximized = false;
  failing = new Set<string>();

  private async run(name: string) {
    this.calls.push(name);
    if (this.failing.has(name)) throw windowError;
  }
  minimize = () => this.run('minimize');
  close = () => this.run('close');
  toggleMaximize = async () => {
    await this.run('toggleMaximize');
    this.maximized = !this.maximized;
  };
  isMaximized = async () => {
    await this.run('isMaximized');
    return this.maximized;
  };
}

describe('running a window action', () => {
  interface Case {
    name: string;
    action: WindowAction;
    failing: string[];
    calls: string[];
    maximized: boolean[];
    failed: boolean;
  }
  const cases: Case[] = [
    { name: 'minimise does not re-read', action: 'minimize', failing: [], calls: ['minimize'], maximized: [], failed: false },
    { name: 'close does not re-read', action: 'close', failing: [], calls: ['close'], maximized: [], failed: false },
    { name: 'maximise reads the state back', action: 'toggleMaximize', failing: [], calls: ['toggleMaximize', 'isMaximized'], maximized: [true], failed: false },
    { name: 'a refused close is reported', action: 'close', failing: ['close'], calls: ['close'], maximized: [], failed: true },
    { name: 'a refused maximise leaves the flag', action: 'toggleMaximize', failing: ['toggleMaximize'], calls: ['toggleMaximize'], maximized: [], failed: true },
    { name: 'a failed read back leaves the flag', action: 'toggleMaximize', failing: ['isMaximized'], calls: ['toggleMaximize', 'isMaximized'], maximized: [], failed: true },
  ];
  it.each(cases)('$name', async ({ action, failing, calls, maximized, failed }) => {
    const window = new FakeWindow();
    failing.forEach((name) => window.failing.add(name));
    const errors: Array<NormalizedError | null> = [];
    const reported: NormalizedError[] = [];
    const flags: boolean[] = [];
    await runWindowAction(action, window, {
      setError: (error) => errors.push(error),
      setMaximized: (flag) => flags.push(flag),
      onWindowError: (error) => reported.push(error),
    });
    expect(window.calls).toEqual(calls);
    expect(flags).toEqual(maximized);
    // The previous error always goes first; a failure then stores the normalised record.
    expect(errors[0]).toBeNull();
    if (failed) {
      expect(errors).toHaveLength(2);
      expect(errors[1]).toMatchObject({ code: 'unknown', message: windowError.message, recoverable: true });
      expect(reported).toEqual([errors[1]]);
    } else {
      expect(errors).toEqual([null]);
      expect(reported).toEqual([]);
    }
  });

  it('a failure without a handler is only stored', async () => {
    const window = new FakeWindow();
    window.failing.add('minimize');
    const errors: Array<NormalizedError | null> = [];
    await expect(runWindowAction('minimize', window, { setError: (error) => errors.push(error), setMaximized: () => {} })).resolves.toBeUndefined();
    expect(errors.map((error) => error?.message ?? null)).toEqual([null, windowError.message]);
  });
});

interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

// A window whose reads and subscription answer when the test says so.
function pendingWindow() {
  const reads: Array<Deferred<boolean>> = [];
  const subscription = deferred<() => void>();
  const state = { handler: null as (() => void) | null, released: 0 };
  const operations = {
    isMaximized: () => {
      const read = deferred<boolean>();
      reads.push(read);
      return read.promise;
    },
    onResized: (handler: () => void) => {
      state.handler = handler;
      return subscription.promise;
    },
  };
  const grant = () => subscription.resolve(() => (state.released += 1));
  return { reads, subscription, state, operations, grant };
}

const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

describe('following the window', () => {
  it('reads on start and on every resize notification', async () => {
    const fake = pendingWindow();
    const flags: boolean[] = [];
    const stop = followWindowState(fake.operations, (flag) => flags.push(flag));
    fake.grant();
    fake.reads[0]?.resolve(false);
    await flush();
    fake.state.handler?.();
    fake.reads[1]?.resolve(true);
    await flush();
    expect(flags).toEqual([false, true]);
    stop();
    expect(fake.state.released).toBe(1);
  });

  it('a failed read is ignored and the next notification reads again', async () => {
    const fake = pendingWindow();
    const flags: boolean[] = [];
    followWindowState(fake.operations, (flag) => flags.push(flag));
    fake.grant();
    fake.reads[0]?.reject(windowError);
    await flush();
    fake.state.handler?.();
    fake.reads[1]?.resolve(true);
    await flush();
    expect(flags).toEqual([true]);
  });

  it('only the latest of crossing reads is applied', async () => {
    const fake = pendingWindow();
    const flags: boolean[] = [];
    followWindowState(fake.operations, (flag) => flags.push(flag));
    fake.grant();
    await flush();
    fake.state.handler?.();
    fake.reads[1]?.resolve(true);
    fake.reads[0]?.resolve(false);
    await flush();
    expect(flags).toEqual([true]);
  });

  it('a subscription granted after stopping is released at once, and late reads are dropped', async () => {
    const fake = pendingWindow();
    const flags: boolean[] = [];
    const stop = followWindowState(fake.operations, (flag) => flags.push(flag));
    stop();
    fake.grant();
    fake.reads[0]?.resolve(true);
    await flush();
    expect(fake.state.released).toBe(1);
    expect(flags).toEqual([]);
  });

  it('a refused subscription still leaves the first read', async () => {
    const fake = pendingWindow();
    const flags: boolean[] = [];
    const stop = followWindowState(fake.operations, (flag) => flags.push(flag));
    fake.subscription.reject(windowError);
    fake.reads[0]?.resolve(true);
    await flush();
    expect(flags).toEqual([true]);
    expect(() => stop()).not.toThrow();
  });
});
