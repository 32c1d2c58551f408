import type { Motion } from "../host/motion";
import type { LauncherStoreApi, PageId } from "../store/launcherStore";

interface ViewTransitionLike {
  finished: Promise<unknown>;
  ready?: Promise<unknown>;
  skipTransition(): void;
}
type StartViewTransition = (update: () => void) => ViewTransitionLike;

/** Page switches with their animation; below the screens, so any of them may switch the page. */
export interface PageTransitions {
  runPageTransition(change: () => void): void;
  goToPage(page: PageId): void;
}

function setPageMotion(value: "off" | "css" | "view"): void {
  document.documentElement.dataset.pageMotion = value;
}

export function createPageTransitions(store: LauncherStoreApi, motion: Motion): PageTransitions {
  let activeTransition: ViewTransitionLike | null = null;
  let switchCounter = 0;

  function runPageTransition(change: () => void): void {
    switchCounter += 1;
    const mine = switchCounter;
    const runIfLatest = () => {
      if (mine === switchCounter) change();
    };
    if (activeTransition) {
      const skipped = activeTransition;
      activeTransition = null;
      skipped.skipTransition();
    }
    if (!motion.animationsEnabled()) {
      setPageMotion("off");
      change();
      return;
    }
    const start = (document as Document & { startViewTransition?: StartViewTransition }).startViewTransition;
    if (typeof start !== "function") {
      setPageMotion("css");
      change();
      return;
    }
    try {
      setPageMotion("view");
      const transition = start.call(document, runIfLatest);
      activeTransition = transition;
      const forget = () => {
        if (activeTransition === transition) activeTransition = null;
      };
      transition.finished.then(forget, forget);
      // A switch that skips this one rejects its `ready`: that skip is ours, not a failure of the page.
      transition.ready?.catch(() => {});
    } catch {
      setPageMotion("css");
      runIfLatest();
    }
  }

  return {
    runPageTransition,
    goToPage(page) {
      if (store.getState().page === page && activeTransition === null) return;
      runPageTransition(() => store.getState().setPage(page));
    },
  };
}
