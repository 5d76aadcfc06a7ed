import { describe, expect, it } from 'vitest';
import type { LibraryWorkProgress } from '../bridge';
import { followLibraryWork, type PollTimers } from './libraryWork';

// Timers the test runs by hand: each pending one, in order.
function manualTimers() {
  const pending = new Map<number, () => void>();
  let next = 1;
  const timers: PollTimers = {
    setTimeout: (run, ms) => {
      expect(ms).toBe(400);
      pending.set(next, run);
      return next++;
    },
    clearTimeout: (handle) => {
      pending.delete(handle as number);
    },
  };
  const fire = async () => {
    const [id, run] = [...pending][0] ?? [];
    if (id === undefined || run === undefined) return false;
    pending.delete(id);
    run();
    // The reading's promise, then the next schedule.
    await Promise.resolve();
    await Promise.resolve();
    await Promise.resolve();
    return true;
  };
  return { timers, fire, pendingCount: () => pending.size };
}

const reading = (done: number): LibraryWorkProgress => ({ work: 'restore', phase: 'copying', done, total: 10000 });

describe('following the library work', () => {
  it('reads one interval after the start, then once per interval until stopped', async () => {
    const manual = manualTimers();
    let reads = 0;
    const seen: number[] = [];
    const stop = followLibraryWork(async () => reading(++reads * 100), (p) => seen.push(p.done), 400, manual.timers);
    expect(reads).toBe(0);
    await manual.fire();
    await manual.fire();
    expect(seen).toEqual([100, 200]);
    stop();
    expect(manual.pendingCount()).toBe(0);
    expect(await manual.fire()).toBe(false);
    expect(reads).toBe(2);
  });

  it('skips a failed reading and goes on', async () => {
    const manual = manualTimers();
    const answers: (LibraryWorkProgress | Error)[] = [new Error('unknown command'), reading(700)];
    const seen: number[] = [];
    const stop = followLibraryWork(
      async () => {
        const answer = answers.shift();
        if (answer instanceof Error || answer === undefined) throw answer ?? new Error('none');
        return answer;
      },
      (p) => seen.push(p.done),
      400,
      manual.timers,
    );
    await manual.fire();
    await manual.fire();
    expect(seen).toEqual([700]);
    stop();
  });

  it('asks again only once the reading before has answered, and drops one that answers after the stop', async () => {
    const manual = manualTimers();
    let answer: (p: LibraryWorkProgress) => void = () => {};
    let reads = 0;
    const seen: number[] = [];
    const stop = followLibraryWork(
      () => {
        reads += 1;
        return new Promise<LibraryWorkProgress>((resolve) => (answer = resolve));
      },
      (p) => seen.push(p.done),
      400,
      manual.timers,
    );
    await manual.fire();
    expect(manual.pendingCount()).toBe(0);
    stop();
    answer(reading(500));
    await Promise.resolve();
    await Promise.resolve();
    expect(reads).toBe(1);
    expect(seen).toEqual([]);
    expect(manual.pendingCount()).toBe(0);
  });
});
