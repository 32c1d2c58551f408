/**
 * The interface's only way to the back end.
 *
 * Hosted by the window shell, calls go through `window.__VELMORA_IPC__` (its shape is documented
 * in types.ts). Outside the shell, or with a `mock` query parameter, a development mock answers
 * instead (mock.ts, loaded on demand).
 */
import type { CommandAnswer, CommandArgList, CommandName, SaveDialogOptions } from "./commands";
import type { VelmoraIpc } from "./types";

export type { SaveDialogOptions } from "./commands";

function detectHosted(): boolean {
  if (typeof window === "undefined" || !window.__VELMORA_IPC__) return false;
  return !new URLSearchParams(window.location.search).has("mock");
}

export type EventName =
  | "launch://progress"
  | "build://status"
  | "game://log"
  | "game://exit"
  | "account://changed"
  | "account://device-auth"
  | "update://progress";

export const eventNames = {
  launchProgress: "launch://progress",
  buildStatus: "build://status",
  gameLog: "game://log",
  gameExit: "game://exit",
  accountChanged: "account://changed",
  accountDeviceAuth: "account://device-auth",
  updateProgress: "update://progress",
} as const satisfies Record<string, EventName>;

/** The page's way to the back end; one per app, so a test starts from a fresh one. */
export interface Bridge {
  readonly hosted: boolean;
  invokeCommand<K extends CommandName>(name: K, ...args: CommandArgList<K>): Promise<CommandAnswer<K>>;
  listenEvent<T = unknown>(event: EventName, handler: (payload: T) => void): Promise<() => void>;
  openExternal(address: string): Promise<void>;
  setTaskbarProgress(fraction: number | null, indeterminate?: boolean): void;
  clearTaskbarProgress(): void;
  notifyUser(title: string, body: string): Promise<void>;
  /** The shell's native save dialog; resolves with the chosen path, or null when cancelled. */
  showSaveDialog(options: SaveDialogOptions): Promise<string | null>;
}

export function createBridge(): Bridge {
  const hosted = detectHosted();
  // The shell injects its object before any page script runs, so the one seen now is the one for good.
  const shellIpc = hosted ? (window.__VELMORA_IPC__ as VelmoraIpc) : null;
  let mockIpc: Promise<VelmoraIpc> | null = null;

  function ipc(): Promise<VelmoraIpc> {
    if (shellIpc) return Promise.resolve(shellIpc);
    mockIpc ??= import("./mock").then((mock) => mock.installMock().ipc);
    return mockIpc;
  }

  async function invokeCommand<K extends CommandName>(name: K, ...args: CommandArgList<K>): Promise<CommandAnswer<K>> {
    const bridge = await ipc();
    // The one place the answer's type is taken on trust: commands.ts states it for each command.
    return (await bridge.invoke(name, args[0] ?? {})) as CommandAnswer<K>;
  }

  function setTaskbarProgress(fraction: number | null, indeterminate = false): void {
    if (!hosted) return;
    invokeCommand("window_set_progress", { fraction, indeterminate }).catch(() => {});
  }

  return {
    hosted,
    invokeCommand,

    async listenEvent<T = unknown>(event: EventName, handler: (payload: T) => void): Promise<() => void> {
      const bridge = await ipc();
      return bridge.listen(event, (payload) => handler(payload as T));
    },

    async openExternal(address) {
      if (!address) return;
      if (hosted) {
        await invokeCommand("plugin:opener|open_url", { url: address });
        return;
      }
      window.open(address, "_blank", "noopener,noreferrer");
    },

    setTaskbarProgress,
    clearTaskbarProgress: () => setTaskbarProgress(null, false),

    async notifyUser(title, body) {
      if (!hosted || document.hasFocus()) return;
      try {
        let granted = (await invokeCommand("plugin:notification|is_permission_granted")) === true;
        if (!granted) {
          granted = (await invokeCommand("plugin:notification|request_permission")) === "granted";
        }
        if (granted) await invokeCommand("plugin:notification|notify", { options: { title, body } });
      } catch {
        // A shell that refuses notifications is simply quiet.
      }
    },

    async showSaveDialog(options) {
      const chosen = await invokeCommand("plugin:dialog|save", { options });
      return typeof chosen === "string" && chosen !== "" ? chosen : null;
    },
  };
}
