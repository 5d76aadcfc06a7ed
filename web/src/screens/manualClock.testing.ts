import type { TimerApi } from './toastModel';

/** Timers moved by hand: advancing fires the due ones in order of their due time. */
export class ManualClock implements TimerApi {
  now = 0;
  private next = 1;
  private pending = new Map<number, { due: number; callback: () => void }>();

  setTimeout(callback: () => void, ms: number): unknown {
    const handle = this.next++;
    this.pending.set(handle, { due: this.now + ms, callback });
    return handle;
  }

  clearTimeout(handle: unknown): void {
    this.pending.delete(handle as number);
  }

  advance(ms: number): void {
    const until = this.now + ms;
    for (;;) {
      const due = [...this.pending.entries()].filter(([, timer]) => timer.due <= until).sort((a, b) => a[1].due - b[1].due)[0];
      if (!due) break;
      this.pending.delete(due[0]);
      this.now = due[1].due;
      due[1].callback();
    }
    this.now = until;
  }

  get count(): number {
    return this.pending.size;
  }
}
