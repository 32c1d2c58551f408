import { useEffect } from "react";
import { invokeCommand } from "../host/bridge";
import { useLauncherStore } from "../store/launcherStore";
import { BrandReveal } from "./BrandReveal";
import { LauncherBackdrop } from "./LauncherBackdrop";
import { LauncherHeader } from "./LauncherHeader";
import { LogPanel } from "./LogPanel";
import { PageErrorBoundary } from "./PageErrorBoundary";
import { pageTable } from "./pages";
import { ToastStack } from "./ToastStack";
import { handlePageShortcut } from "./transitions";
import { markWindowShown } from "./windowShown";

export function usePageShortcuts(): void {
  useEffect(() => {
    window.addEventListener("keydown", handlePageShortcut);
    return () => window.removeEventListener("keydown", handlePageShortcut);
  }, []);
}

/** Shows the window once the first frame of the page has been painted; its answer says the window is on screen. */
function useRevealWindow(): void {
  useEffect(() => {
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => {
        second = 0;
        invokeCommand("window_show").then(markWindowShown, (error: unknown) => {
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
  }, []);
}

export function AppFrame() {
  const bootstrap = useLauncherStore((state) => state.bootstrap);
  const page = useLauncherStore((state) => state.page);

  useEffect(() => {
    void bootstrap();
  }, [bootstrap]);
  useRevealWindow();
  usePageShortcuts();
  useEffect(() => {
    const root = document.documentElement;
    invokeCommand("window_material").then(
      (material) => (root.dataset.material = String(material)),
      () => (root.dataset.material = "none"),
    );
  }, []);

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
    </div>
  );
}
