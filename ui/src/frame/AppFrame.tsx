import { useEffect } from "react";
import { useLauncherApp, useLauncherStore } from "../app/context";
import { BrandReveal } from "./BrandReveal";
import { LauncherBackdrop } from "./LauncherBackdrop";
import { LauncherHeader } from "./LauncherHeader";
import { LogPanel } from "./LogPanel";
import { PageErrorBoundary } from "./PageErrorBoundary";
import { pageTable } from "./pages";
import { PageTooltip } from "./PageTooltip";
import { ToastStack } from "./ToastStack";

/** Ctrl (or Cmd) with 1 to 6 opens the page of that row of the page table. */
export function usePageShortcuts(): void {
  const { goToPage } = useLauncherApp().pages;
  useEffect(() => {
    const handlePageShortcut = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.altKey || event.repeat) return;
      if (!/^[0-9]$/.test(event.key)) return;
      const entry = pageTable[Number(event.key) - 1];
      if (!entry) return;
      event.preventDefault();
      goToPage(entry.id);
    };
    window.addEventListener("keydown", handlePageShortcut);
    return () => window.removeEventListener("keydown", handlePageShortcut);
  }, [goToPage]);
}

/** Shows the window once the first frame of the page has been painted; its answer says the window is on screen. */
function useRevealWindow(): void {
  const { bridge, windowShown } = useLauncherApp();
  useEffect(() => {
    const markWindowShown = windowShown.markShown;
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => {
        second = 0;
        bridge.invokeCommand("window_show").then(markWindowShown, (error: unknown) => {
          console.error("Failed to reveal the window", error);
          // The shell shows a window that never asks after a while; the frame must not stay veiled then.
          markWindowShown();
        });
      });
    });
    return () => {
      cancelAnimationFrame(first);
      if (second) cancelAnimationFrame(second);
    };
  }, [bridge, windowShown]);
}

export function AppFrame() {
  const bootstrap = useLauncherStore((state) => state.bootstrap);
  const page = useLauncherStore((state) => state.page);
  const { bridge } = useLauncherApp();

  useEffect(() => {
    void bootstrap();
  }, [bootstrap]);
  useRevealWindow();
  usePageShortcuts();
  useEffect(() => {
    const root = document.documentElement;
    bridge.invokeCommand("window_material").then(
      (material) => (root.dataset.material = String(material)),
      () => (root.dataset.material = "none"),
    );
  }, [bridge]);

  const entry = pageTable.find((candidate) => candidate.id === page) ?? pageTable[0];
  const Screen = entry.screen;
  return (
    <div className="app-frame">
      <LauncherBackdrop />
      <LauncherHeader />
      <BrandReveal />
      <main
        className={`launcher-page ${page === "launch" ? "launcher-home-page" : "launcher-secondary-page"}`}
        data-page={page}
      >
        <div key={page} className="launcher-page-content">
          <PageErrorBoundary>
            <Screen />
          </PageErrorBoundary>
        </div>
      </main>
      <LogPanel />
      <ToastStack />
      {bridge.hosted && <PageTooltip />}
    </div>
  );
}
