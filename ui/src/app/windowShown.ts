// Whether the window is on screen yet. The page learns it from the answer of window_show; the brand reveal waits for
// it, so the player sees the animation whole instead of its tail.
export interface WindowShown {
  isShown(): boolean;
  markShown(): void;
  subscribe(listener: () => void): () => void;
}

export function createWindowShown(): WindowShown {
  let shown = false;
  const listeners = new Set<() => void>();
  return {
    isShown: () => shown,
    markShown() {
      if (shown) return;
      shown = true;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}
