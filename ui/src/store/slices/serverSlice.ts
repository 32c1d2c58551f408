import type { ServerStatus } from "../../host/types";
import type { GetStore, LauncherActions, LauncherState, SetStore, StoreDeps } from "../storeTypes";

export const serverPollMs = 60_000;

export type ServerFields = Pick<LauncherState, "server"> & Pick<LauncherActions, "refreshServer">;

/** The game server's status: polled every minute, and steady against a single offline answer. */
export function createServerSlice(set: SetStore, get: GetStore, { bridge }: StoreDeps) {
  const { invokeCommand } = bridge;
  // Moves whenever the chosen server changes, so a status of the previous server is dropped.
  let generation = 0;
  let offlineStreak = 0;
  let poll: ReturnType<typeof setInterval> | null = null;

  const fields: ServerFields = {
    server: null,

    async refreshServer() {
      const mine = generation;
      let status: ServerStatus;
      try {
        status = await invokeCommand("server_status");
      } catch {
        return;
      }
      if (mine !== generation) return;
      if (status.online) {
        offlineStreak = 0;
        set({ server: status });
        return;
      }
      offlineStreak += 1;
      const shown = get().server;
      if (offlineStreak >= 3 || shown === null || !shown.online) set({ server: status });
    },
  };

  return {
    fields,
    /** Polls from now on (once, however often called). */
    startPolling(): void {
      poll ??= setInterval(() => void get().refreshServer(), serverPollMs);
    },
    /** Another server was chosen: its status starts afresh, read at once. */
    serverChanged(): void {
      generation += 1;
      offlineStreak = 0;
      set({ server: null });
      void get().refreshServer();
    },
  };
}
