import { invokeCommand } from "../../host/bridge";
import { applyAnimationSetting } from "../../host/motion";
import type { LauncherActions, LauncherState, SetStore } from "../storeTypes";

export type SettingsFields = Pick<LauncherState, "settings"> & Pick<LauncherActions, "patchSettings">;

/** The stored settings; changing the chosen server restarts that server's status (`serverChanged`). */
export function createSettingsSlice(set: SetStore, serverChanged: () => void) {
  const fields: SettingsFields = {
    settings: null,

    async patchSettings(patch) {
      const settings = await invokeCommand("settings_set", { patch });
      set({ settings });
      applyAnimationSetting(settings.animations);
      if ("server" in patch) serverChanged();
    },
  };
  return { fields };
}
