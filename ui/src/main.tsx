import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { LauncherAppProvider } from "./app/context";
import { createLauncherApp } from "./app/launcherApp";
import { AppFrame } from "./frame/AppFrame";
import { installBrowserGuards } from "./frame/guards";
import type { LauncherStoreApi } from "./store/launcherStore";
import "./styles/app.css";

declare global {
  interface Window {
    /** The store, reachable by tests and the development preview only (never when hosted). */
    __VELMORA_STORE__?: LauncherStoreApi;
  }
}

const app = createLauncherApp();
document.documentElement.lang = app.locale.getLocale();
installBrowserGuards();
if (!app.bridge.hosted) window.__VELMORA_STORE__ = app.store;

createRoot(document.getElementById("root") as HTMLElement).render(
  <StrictMode>
    <LauncherAppProvider app={app}>
      <AppFrame />
    </LauncherAppProvider>
  </StrictMode>,
);
