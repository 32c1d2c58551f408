import { animationsEnabled } from "../host/motion";
import { useLauncherStore, type PageId } from "../store/launcherStore";
import { pageTable } from "./pages";

interface ViewTransitionLike {
  finished: Promise<unknown>;
  skipTransition(): void;
}
type StartViewTransition = (update: () => void) => ViewTransitionLike;

let activeTransition: ViewTransitionLike | null = null;
let switchCounter = 0;

function setPageMotion(value: "off" | "css" | "view"): void {
  document.documentElement.dataset.pageMotion = value;
}

export function runPageTransition(change: () => void): void {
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
  if (!animationsEnabled()) {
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
  } catch {
    setPageMotion("css");
    runIfLatest();
  }
}

export function goToPage(page: PageId): void {
  const store = useLauncherStore.getState();
  if (store.page === page && activeTransition === null) return;
  runPageTransition(() => useLauncherStore.getState().setPage(page));
}

/** Ctrl (or Cmd) with 1 to 6 opens the page of that row of the page table. */
export function handlePageShortcut(event: KeyboardEvent): void {
  if (!(event.ctrlKey || event.metaKey) || event.altKey || event.repeat) return;
  if (!/^[0-9]$/.test(event.key)) return;
  const entry = pageTable[Number(event.key) - 1];
  if (!entry) return;
  event.preventDefault();
  goToPage(entry.id);
}
