import type { AnimationSetting } from "./types";

const reducedMotionQuery = "(prefers-reduced-motion: reduce)";
let current: AnimationSetting = "system";

function reducedMotionList(): MediaQueryList | null {
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") return null;
  return window.matchMedia(reducedMotionQuery);
}

export function prefersReducedMotion(): boolean {
  return reducedMotionList()?.matches ?? false;
}

export function animationsEnabled(): boolean {
  if (current === "on") return true;
  if (current === "off") return false;
  return !prefersReducedMotion();
}

function applyMotionAttribute(): void {
  if (typeof document === "undefined") return;
  document.documentElement.dataset.motion = animationsEnabled() ? "on" : "off";
}

export function applyAnimationSetting(value: AnimationSetting): void {
  current = value;
  applyMotionAttribute();
}

applyMotionAttribute();
reducedMotionList()?.addEventListener?.("change", () => {
  if (current === "system") applyMotionAttribute();
});
