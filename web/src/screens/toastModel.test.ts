import { describe, expect, it } from 'vitest';
import type { ToastTone } from '../stores';
import { ManualClock } from './manualClock.testing';
import { TOAST_LIFETIME_MS, createToastTimers, toastDescription, toneLook, type ToneLook } from './toastModel';

describe('toast tones', () => {
  const cases: Array<[ToastTone, ToneLook]> = [
    ['neutral', { icon: 'info', colorVar: '--app-fg-muted', role: 'status' }],
    ['success', { icon: 'success', colorVar: '--app-success', role: 'status' }],
    ['warning', { icon: 'warning', colorVar: '--app-warning', role: 'status' }],
    ['danger', { icon: 'danger', colorVar: '--app-danger', role: 'alert' }],
  ];
  it.each(cases)('%s', (tone, look) => {
    expect(toneLook(tone)).toEqual(look);
  });
});

describe('toast description', () => {
  const cases: Array<[string | null, string | null]> = [
    [null, null],
    ['', null],
    [' ', ' '],
    ['Le mot de passe est incorrect.', 'Le mot de passe est incorrect.'],
  ];
  it.each(cases)('%j shows as %j', (description, shown) => {
    expect(toastDescription(description)).toBe(shown);
  });
});

// The stack as the store drives it: the list, the expiry removing from it, and
// a sync after every change, as the component's effect does.
function stackWithTimers() {
  const clock = new ManualClock();
  let list: string[] = [];
  const expired: Array<[string, number]> = [];
  const timers = createToastTimers(
    (id) => {
      expired.push([id, clock.now]);
      list = list.filter((entry) => entry !== id);
      timers.sync(list);
    },
    clock,
  );
  return {
    clock,
    expired,
    timers,
    push(id: string) {
      list = [...list, id];
      timers.sync(list);
    },
    dismiss(id: string) {
      list = list.filter((entry) => entry !== id);
      timers.sync(list);
    },
    get list() {
      return list;
    },
  };
}

describe('toast life', () => {
  it('three toasts pushed within a second keep their order and each lives 5 s from its drawing', () => {
    const stack = stackWithTimers();
    stack.push('a');
    stack.clock.advance(300);
    stack.push('b');
    stack.clock.advance(400);
    stack.push('c');
    expect(stack.list).toEqual(['a', 'b', 'c']);
    stack.clock.advance(10_000);
    expect(stack.expired).toEqual([
      ['a', TOAST_LIFETIME_MS],
      ['b', 300 + TOAST_LIFETIME_MS],
      ['c', 700 + TOAST_LIFETIME_MS],
    ]);
    expect(stack.list).toEqual([]);
    expect(stack.clock.count).toBe(0);
  });

  it('closing one removes it at once and leaves the others their own timers', () => {
    const stack = stackWithTimers();
    stack.push('a');
    stack.clock.advance(1000);
    stack.push('b');
    stack.push('c');
    stack.dismiss('b');
    expect(stack.timers.timedIds()).toEqual(['a', 'c']);
    stack.clock.advance(10_000);
    expect(stack.expired).toEqual([
      ['a', 5000],
      ['c', 6000],
    ]);
  });

  it('syncing the same list again restarts no timer', () => {
    const stack = stackWithTimers();
    stack.push('a');
    stack.clock.advance(4000);
    stack.timers.sync(['a']);
    stack.clock.advance(1000);
    expect(stack.expired).toEqual([['a', 5000]]);
  });

  it('toasts drawn again after the stack left the screen live their full time from then', () => {
    const stack = stackWithTimers();
    stack.push('a');
    stack.clock.advance(2000);
    stack.timers.dispose();
    expect(stack.clock.count).toBe(0);
    stack.clock.advance(60_000);
    expect(stack.expired).toEqual([]);
    stack.timers.sync(stack.list);
    stack.clock.advance(TOAST_LIFETIME_MS);
    expect(stack.expired).toEqual([['a', 62_000 + TOAST_LIFETIME_MS]]);
  });

  it('many toasts have no limit', () => {
    const stack = stackWithTimers();
    const ids = Array.from({ length: 40 }, (_, index) => `t${index}`);
    ids.forEach((id) => stack.push(id));
    expect(stack.list).toEqual(ids);
    expect(stack.timers.timedIds()).toEqual(ids);
  });
});
