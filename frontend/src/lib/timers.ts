// The timers of a component's state that all end with it: `later` runs an action after a wait
// unless `clear` came first, and schedules nothing once cleared.
export class TimerSet {
  private timers = new Set<ReturnType<typeof setTimeout>>();
  private cleared = false;

  later(ms: number, action: () => void): void {
    if (this.cleared) return;
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      action();
    }, ms);
    this.timers.add(timer);
  }

  clear(): void {
    this.cleared = true;
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
  }
}
