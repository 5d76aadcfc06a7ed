// Runs hooks under the real React DOM reconciler without a DOM: the probe
// renders nothing, so a container with the few fields React reads is enough.
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';

const reactGlobals = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean; window?: unknown };
reactGlobals.IS_REACT_ACT_ENVIRONMENT = true;
// React DOM consults window.event for update priorities.
reactGlobals.window ??= globalThis;

function detachedContainer(): Element {
  const ownerDocument: Record<string, unknown> = {
    nodeType: 9,
    activeElement: null,
    body: null,
    addEventListener() {},
    removeEventListener() {},
  };
  ownerDocument.defaultView = { document: ownerDocument, HTMLIFrameElement: class {} };
  const container = {
    nodeType: 1,
    nodeName: 'DIV',
    tagName: 'DIV',
    namespaceURI: 'http://www.w3.org/1999/xhtml',
    ownerDocument,
    textContent: '',
    firstChild: null,
    addEventListener() {},
    removeEventListener() {},
    removeChild() {},
  };
  return container as unknown as Element;
}

export interface HookProbe<P, T> {
  /** The value of the latest render. */
  readonly current: T;
  /** Every value rendered so far, in order. */
  readonly history: readonly T[];
  rerender(props: P): Promise<void>;
  unmount(): Promise<void>;
}

export async function renderHook<P, T>(hook: (props: P) => T, initialProps: P): Promise<HookProbe<P, T>> {
  const history: T[] = [];
  function Probe({ props }: { props: P }) {
    history.push(hook(props));
    return null;
  }
  const root: Root = createRoot(detachedContainer());
  await act(async () => root.render(createElement(Probe, { props: initialProps })));
  return {
    get current() {
      if (history.length === 0) throw new Error('the hook never rendered');
      return history[history.length - 1] as T;
    },
    history,
    rerender: (props) => act(async () => root.render(createElement(Probe, { props }))),
    unmount: () => act(async () => root.unmount()),
  };
}

/** Runs a change outside React (a store write, a timer) and lets React settle. */
export async function settle(change: () => void): Promise<void> {
  await act(async () => change());
}
