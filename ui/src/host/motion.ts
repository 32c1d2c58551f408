import type { AnimationSetting } from "./types";

const reducedMotionQuery = "(prefers-reduced-motion: reduce)";

function reducedMotionList(): MediaQueryList | null {
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") return null;
  return window.matchMedia(reducedMotionQuery);
}

export function prefersReducedMotion(): boolean {
  return reducedMotionList()?.matches ?? false;
}

/** The animations setting in force; it marks the root with data-motion for the styles. */
export interface Motion {
  animationsEnabled(): boolean;
  applyAnimationSetting(value: AnimationSetting): void;
}

export function createMotion(): Motion {
  let current: AnimationSetting = "system";

  function animationsEnabled(): boolean {
    if (current === "on") return true;
    if (current === "off") return false;
    return !prefersReducedMotion();
  }

  function applyMotionAttribute(): void {
    if (typeof document === "undefined") return;
    document.documentElement.dataset.motion = animationsEnabled() ? "on" : "off";
  }

  applyMotionAttribute();
  reducedMotionList()?.addEventListener?.("change", () => {
    if (current === "system") applyMotionAttribute();
  });

  return {
    animationsEnabled,
    applyAnimationSetting(value) {
      current = value;
      applyMotionAttribute();
    },
  };
}
