import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppFrame } from "./frame/AppFrame";
import { installBrowserGuards } from "./frame/guards";
import { isHosted } from "./host/bridge";
import "./host/motion";
import { getLocale } from "./i18n/locale";
import { useLauncherStore } from "./store/launcherStore";
import "./styles/app.css";

declare global {
  interface Window {
    /** The store, reachable by tests and the development preview only (never when hosted). */
    __VELMORA_STORE__?: typeof useLauncherStore;
  }
}

document.documentElement.lang = getLocale();
installBrowserGuards();
if (!isHosted) window.__VELMORA_STORE__ = useLauncherStore;

createRoot(document.getElementById("root") as HTMLElement).render(
  <StrictMode>
    <AppFrame />
  </StrictMode>,
);
