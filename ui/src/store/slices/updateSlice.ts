import { eventNames } from "../../host/bridge";
import type { UpdateProgress } from "../../host/types";
import {
  errorText,
  type EventHandlers,
  type GetStore,
  type LauncherActions,
  type LauncherState,
  type LauncherUpdatePhase,
  type SetStore,
  type StoreDeps,
} from "../storeTypes";

export type UpdateFields = Pick<LauncherState, "launcherUpdate" | "launcherUpdatePhase" | "launcherUpdateFraction"> &
  Pick<LauncherActions, "checkLauncherUpdate" | "installLauncherUpdate">;

const busyUpdatePhases: ReadonlySet<LauncherUpdatePhase | null> = new Set(["downloading", "verifying", "restarting"]);

/** The launcher's own update: the offer, its install and the install's progress. */
export function createUpdateSlice(set: SetStore, get: GetStore, { bridge, locale }: StoreDeps) {
  const { clearTaskbarProgress, invokeCommand, setTaskbarProgress } = bridge;
  const fields: UpdateFields = {
    launcherUpdate: null,
    launcherUpdatePhase: null,
    launcherUpdateFraction: null,

    async checkLauncherUpdate() {
      try {
        const update = await invokeCommand("launcher_update_check");
        set({
          launcherUpdate: update,
          launcherUpdatePhase: update ? "available" : null,
          launcherUpdateFraction: null,
        });
      } catch (error) {
        console.error("launcher update check failed", error);
      }
    },

    async installLauncherUpdate() {
      const { launcherUpdate, launcherUpdatePhase } = get();
      if (launcherUpdate === null || busyUpdatePhases.has(launcherUpdatePhase)) return;
      set({ launcherUpdatePhase: "downloading", launcherUpdateFraction: null });
      setTaskbarProgress(null, true);
      try {
        await invokeCommand("launcher_update_install");
      } catch (error) {
        set({ launcherUpdatePhase: "failed", launcherUpdateFraction: null });
        clearTaskbarProgress();
        get().toast(locale.translate("ui.launcher_update.failed", errorText(error)), "danger");
      }
    },
  };

  const handlers: EventHandlers = {
    [eventNames.updateProgress]: (payload: unknown) => {
      // After the install answered (failed) late events of that install must not look busy again.
      if (!busyUpdatePhases.has(get().launcherUpdatePhase)) return;
      const update = payload as UpdateProgress;
      set({ launcherUpdatePhase: update.phase, launcherUpdateFraction: update.fraction });
      if (update.phase === "downloading") setTaskbarProgress(update.fraction, update.fraction === null);
      else clearTaskbarProgress();
    },
  };

  return { fields, handlers };
}
