/** Records exchanged with the back end, as the commands and events carry them. */

/**
 * The object the window shell injects into every page it hosts, as `window.__VELMORA_IPC__`.
 *
 * - `invoke(name, args)`: calls an application command (`settings_get`, `launch_start`, ...) or a
 *   window-shell service addressed as "plugin:<component>|<command>" (`plugin:opener|open_url`).
 *   Resolves with the command's JSON result; rejects with the error's display text (a string).
 * - `listen(event, handler)`: subscribes to a back-end event ("launch://progress", ...). The
 *   handler receives the event's payload, already parsed from its JSON text (a `game://log` line
 *   arrives as a string, or the back end's notice of dropped lines as `{line, droppedLines}`; `game://exit`
 *   as a number). Resolves with a function that unsubscribes.
 * - `config`: deployment values as plain properties: `siteBaseUrl`, `defaultServerAddress`,
 *   `defaultServerTitle`, `discordCdnBaseUrl`, `logPasteUrl` (strings; any may be missing).
 */
export interface VelmoraIpc {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  config?: Partial<Record<string, unknown>>;
}

declare global {
  interface Window {
    __VELMORA_IPC__?: VelmoraIpc;
  }
}

export type LaunchPhase =
  | "idle"
  | "checkingAccess"
  | "syncingRuntime"
  | "syncingModpack"
  | "refreshingSession"
  | "preparingMinecraft"
  | "startingGame"
  | "running"
  | "cancelling"
  | "failed"
  | "stoppingGame";

export interface LaunchProgress {
  phase: LaunchPhase;
  messageKey: string | null;
  messageArgs: string[];
  fraction: number | null;
  transferredBytes: number | null;
  totalBytes: number | null;
  bytesPerSecond: number | null;
}

/** One post of the community's news feed, in the site's order. */
export interface NewsPost {
  id: string | number;
  title: string;
  excerpt: string | null;
  content: string | null;
  imageUrl: string | null;
  publishedAt: string | null;
}

export interface BuildStatus {
  state: "ready" | "update" | "unavailable" | "checking";
  totalFiles: number;
  missingFiles: number;
  minecraftVersion: string;
  loader: string;
  loaderVersion: string | null;
  version: string | null;
  changelog: string | null;
}

export interface StoredServer {
  slug: string;
  title: string;
  address: string;
  primary: boolean;
}

export type AccountAccess =
  | "allowed"
  | "signedOut"
  | "verificationRequired"
  | "passMissing"
  | "disabled"
  | "blocked"
  | "nicknameRequired";

export interface AccountSummary {
  discordId: string;
  discordName: string;
  nickname: string | null;
  avatarUrl: string | null;
  skinUrl: string | null;
  skinModel: "classic" | "slim" | null;
  hasPass: boolean;
  servers: StoredServer[];
  access: AccountAccess;
}

export type AnimationSetting = "system" | "on" | "off";

export interface Settings {
  javaPath: string | null;
  javaAuto: boolean;
  memoryMb: number;
  systemMemoryMb: number;
  windowWidth: number;
  windowHeight: number;
  fullscreen: boolean;
  jvmArgs: string | null;
  useVersionJvmArgs: boolean;
  server: string | null;
  animations: AnimationSetting;
  locale: "ru" | "en";
}

export interface ServerStatus {
  address: string;
  online: boolean;
  players: number;
  maxPlayers: number;
  sample: string[];
  latencyMs: number | null;
  motd: string | null;
  favicon: string | null;
}

/** A screenshot of the game's "screenshots" folder, newest first in every list. */
export interface ScreenshotEntry {
  id: string;
  name: string;
  path: string;
  width: number | null;
  height: number | null;
  sizeBytes: number;
  /** Whole UNIX seconds. */
  takenAt: number | null;
}

/** An optional mod of the community modpack. */
export interface OptionalMod {
  id: string;
  name: string;
  description: string | null;
  version: string | null;
  iconUrl: string | null;
  enabled: boolean;
  sizeBytes?: number | null;
}

/** A discovered Java runtime, ranked by the back end. */
export interface JavaRuntime {
  path: string;
  version: string;
  major: number;
  vendor: string | null;
  managed: boolean;
}

/** One skin of the wardrobe: uploaded skins first, then the community's presets ("preset:" ids). */
export interface SkinEntry {
  id: string;
  name: string;
  nameKey: string | null;
  textureUrl: string;
  model: "classic" | "slim";
  source: "account" | "preset";
  equipped: boolean;
}

export interface LauncherUpdate {
  version: string;
  notes: string | null;
  mandatory: boolean;
}

export interface UpdateProgress {
  phase: "downloading" | "verifying" | "restarting";
  transferredBytes: number;
  totalBytes: number | null;
  fraction: number | null;
}

export interface DeviceAuthPrompt {
  userCode: string | null;
  expiresIn: number | null;
}
