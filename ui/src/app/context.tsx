import { createContext, type ReactNode, useContext, useSyncExternalStore } from "react";
import { useStore } from "zustand";
import type { Bridge } from "../host/bridge";
import type { LauncherStore } from "../store/launcherStore";
import type { LauncherApp } from "./launcherApp";

const AppContext = createContext<LauncherApp | null>(null);

export function LauncherAppProvider({ app, children }: { app: LauncherApp; children: ReactNode }) {
  return <AppContext.Provider value={app}>{children}</AppContext.Provider>;
}

export function useLauncherApp(): LauncherApp {
  const app = useContext(AppContext);
  if (!app) throw new Error("the interface is rendered outside its LauncherAppProvider");
  return app;
}

/** A slice of the app's store, re-rendering the caller when it changes. */
export function useLauncherStore<T>(selector: (state: LauncherStore) => T): T {
  return useStore(useLauncherApp().store, selector);
}

export function useBridge(): Bridge {
  return useLauncherApp().bridge;
}

export function useGoToPage(): LauncherApp["pages"]["goToPage"] {
  return useLauncherApp().pages.goToPage;
}

export function useWindowShown(): boolean {
  const { windowShown } = useLauncherApp();
  return useSyncExternalStore(windowShown.subscribe, windowShown.isShown);
}
