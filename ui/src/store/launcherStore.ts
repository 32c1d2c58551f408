/**
 * The interface's one store, put together from slices that each own their state: the account,
 * the launch with its build and log, the server status, the settings and the launcher's update.
 * The frame's own fields (page, toasts, start-up) live here. Each app makes its own store with
 * `createLauncherStore`, so a test starts from a fresh one without a fresh copy of the modules.
 */
import { create } from "zustand";
import type { EventName } from "../host/bridge";
import { createAccountSlice } from "./slices/accountSlice";
import { createLaunchSlice } from "./slices/launchSlice";
import { createServerSlice } from "./slices/serverSlice";
import { createSettingsSlice } from "./slices/settingsSlice";
import { createUpdateSlice } from "./slices/updateSlice";
import type { LauncherStore, StoreDeps } from "./storeTypes";

export type {
  LauncherActions,
  LauncherState,
  LauncherStore,
  LauncherUpdatePhase,
  PageId,
  StoreDeps,
  Toast,
  ToastTone,
} from "./storeTypes";
export { idleProgress, maxLogLines } from "./slices/launchSlice";
export { serverPollMs } from "./slices/serverSlice";

export const toastLifetimeMs = 5200;

export function createLauncherStore(deps: StoreDeps) {
  const { invokeCommand, listenEvent } = deps.bridge;
  return create<LauncherStore>()((set, get) => {
    const server = createServerSlice(set, get, deps);
    // Signed out, the chip's server is the default one: its status is read at once, not at the next poll.
    const account = createAccountSlice(set, get, deps, server.serverChanged);
    const launch = createLaunchSlice(set, get, deps);
    const settings = createSettingsSlice(set, server.serverChanged, deps);
    const update = createUpdateSlice(set, get, deps);
    const handlers = { ...launch.handlers, ...account.handlers, ...update.handlers };

    let toastSequence = 0;
    let bootstrapRun: Promise<void> | null = null;

    async function runBootstrap(): Promise<void> {
      const generation = account.generation();
      const buildTicket = launch.beginBuildRead();
      const [accountRead, build, storedSettings, logs] = await Promise.all([
        invokeCommand("account_state").then(
          (stored) => ({ account: stored, failed: false }),
          () => ({ account: null, failed: true }),
        ),
        invokeCommand("build_status").catch(() => null),
        invokeCommand("settings_get").catch((error: unknown) => {
          console.error("settings could not be read", error);
          return null;
        }),
        invokeCommand("logs_tail").catch(() => [] as string[]),
      ]);
      set({
        // A build read that failed, or was overtaken by a newer one, leaves the build as it is.
        ...launch.firstBuild(build, buildTicket),
        settings: storedSettings,
        ...launch.logsReplacedBy(Array.isArray(logs) ? logs : []),
        initialized: true,
        ...account.firstRead(generation, accountRead),
      });
      if (storedSettings) deps.motion.applyAnimationSetting(storedSettings.animations);
      void get().refreshServer();
      server.startPolling();
      account.refreshAfterStart(generation);
      await Promise.all(
        Object.entries(handlers).map(([event, handler]) => listenEvent(event as EventName, handler)),
      );
      void get().checkLauncherUpdate();
    }

    return {
      initialized: false,
      page: "launch",
      toasts: [],
      ...account.fields,
      ...launch.fields,
      ...server.fields,
      ...settings.fields,
      ...update.fields,

      setPage: (page) => set({ page }),

      toast(text, tone = "info") {
        toastSequence += 1;
        const id = toastSequence;
        set({ toasts: [...get().toasts, { id, text, tone }] });
        setTimeout(() => get().dismissToast(id), toastLifetimeMs);
      },

      dismissToast(id) {
        const toasts = get().toasts;
        if (toasts.some((toast) => toast.id === id)) set({ toasts: toasts.filter((toast) => toast.id !== id) });
      },

      bootstrap() {
        // The frame may mount twice (development double mounts); the start-up runs once.
        bootstrapRun ??= runBootstrap();
        return bootstrapRun;
      },
    };
  });
}

export type LauncherStoreApi = ReturnType<typeof createLauncherStore>;
