import type { LauncherActions, LauncherState, SetStore, StoreDeps } from "../storeTypes";

export type SettingsFields = Pick<LauncherState, "settings"> & Pick<LauncherActions, "patchSettings">;

/** The stored settings; changing the chosen server restarts that server's status (`serverChanged`). */
export function createSettingsSlice(set: SetStore, serverChanged: () => void, { bridge, motion }: StoreDeps) {
  const fields: SettingsFields = {
    settings: null,

    async patchSettings(patch) {
      const settings = await bridge.invokeCommand("settings_set", { patch });
      set({ settings });
      motion.applyAnimationSetting(settings.animations);
      if ("server" in patch) serverChanged();
    },
  };
  return { fields };
}
