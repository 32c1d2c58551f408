import { useSyncExternalStore } from "react";

// Whether the window is on screen yet. The page learns it from the answer of window_show; the brand reveal waits for
// it, so the player sees the animation whole instead of its tail.
let shown = false;
const listeners = new Set<() => void>();

export function markWindowShown(): void {
  if (shown) return;
  shown = true;
  for (const listener of [...listeners]) listener();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useWindowShown(): boolean {
  return useSyncExternalStore(subscribe, () => shown);
}

/** For tests: a fresh page. */
export function resetWindowShown(): void {
  shown = false;
}
