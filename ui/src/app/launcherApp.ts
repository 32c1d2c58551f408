import { createBridge, type Bridge } from "../host/bridge";
import { createMotion, type Motion } from "../host/motion";
import { createLocale, type Locale } from "../i18n/locale";
import { createThumbnailCache, type ThumbnailCache } from "../screens/screenshots/shots";
import { createLauncherStore, type LauncherStoreApi } from "../store/launcherStore";
import { createPageTransitions, type PageTransitions } from "./pageTransitions";
import { createWindowShown, type WindowShown } from "./windowShown";

/**
 * Everything one running interface holds: its way to the back end, its store, and the page-wide
 * state of the frame and the screens. The page makes one at start; a test makes a fresh one each.
 */
export interface LauncherApp {
  bridge: Bridge;
  motion: Motion;
  locale: Locale;
  store: LauncherStoreApi;
  pages: PageTransitions;
  windowShown: WindowShown;
  thumbnails: ThumbnailCache;
  /** The last link the log panel shared; it outlives the panel so a failed copy does not lose it. */
  sharedLog: { link: string | null };
}

export function createLauncherApp(): LauncherApp {
  const bridge = createBridge();
  const motion = createMotion();
  const locale = createLocale();
  const store = createLauncherStore({ bridge, motion, locale });
  return {
    bridge,
    motion,
    locale,
    store,
    pages: createPageTransitions(store, motion),
    windowShown: createWindowShown(),
    thumbnails: createThumbnailCache(bridge),
    sharedLog: { link: null },
  };
}
