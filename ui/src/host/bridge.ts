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

export const isHosted: boolean = detectHosted();

let mockIpc: Promise<VelmoraIpc> | null = null;

function ipc(): Promise<VelmoraIpc> {
  if (isHosted) return Promise.resolve(window.__VELMORA_IPC__ as VelmoraIpc);
  mockIpc ??= import("./mock").then((mock) => mock.installMock().ipc);
  return mockIpc;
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

export async function invokeCommand<K extends CommandName>(name: K, ...args: CommandArgList<K>): Promise<CommandAnswer<K>> {
  const bridge = await ipc();
  // The one place the answer's type is taken on trust: commands.ts states it for each command.
  return (await bridge.invoke(name, args[0] ?? {})) as CommandAnswer<K>;
}

export async function listenEvent<T = unknown>(event: EventName, handler: (payload: T) => void): Promise<() => void> {
  const bridge = await ipc();
  return bridge.listen(event, (payload) => handler(payload as T));
}

export async function openExternal(address: string): Promise<void> {
  if (!address) return;
  if (isHosted) {
    await invokeCommand("plugin:opener|open_url", { url: address });
    return;
  }
  window.open(address, "_blank", "noopener,noreferrer");
}

export function setTaskbarProgress(fraction: number | null, indeterminate = false): void {
  if (!isHosted) return;
  invokeCommand("window_set_progress", { fraction, indeterminate }).catch(() => {});
}

export function clearTaskbarProgress(): void {
  setTaskbarProgress(null, false);
}

export async function notifyUser(title: string, body: string): Promise<void> {
  if (!isHosted || document.hasFocus()) return;
  try {
    let granted = (await invokeCommand("plugin:notification|is_permission_granted")) === true;
    if (!granted) {
      granted = (await invokeCommand("plugin:notification|request_permission")) === "granted";
    }
    if (granted) await invokeCommand("plugin:notification|notify", { options: { title, body } });
  } catch {
    // A shell that refuses notifications is simply quiet.
  }
}

/** The shell's native save dialog; resolves with the chosen path, or null when cancelled. */
export async function showSaveDialog(options: SaveDialogOptions): Promise<string | null> {
  const chosen = await invokeCommand("plugin:dialog|save", { options });
  return typeof chosen === "string" && chosen !== "" ? chosen : null;
}
