import type {
  AccountSummary,
  BuildStatus,
  DeviceAuthPrompt,
  LaunchProgress,
  LauncherUpdate,
  ServerStatus,
  Settings,
} from "../host/types";
import type { Bridge, EventName } from "../host/bridge";
import type { Motion } from "../host/motion";
import type { Locale } from "../i18n/locale";

export type PageId = "launch" | "accounts" | "wardrobe" | "mods" | "screenshots" | "settings";
export type ToastTone = "info" | "success" | "danger";
export type LauncherUpdatePhase = "available" | "downloading" | "verifying" | "restarting" | "failed";

export interface Toast {
  id: number;
  text: string;
  tone: ToastTone;
}

export interface LauncherState {
  initialized: boolean;
  accountLoadFailed: boolean;
  page: PageId;
  account: AccountSummary | null;
  deviceAuth: DeviceAuthPrompt | null;
  build: BuildStatus | null;
  progress: LaunchProgress;
  settings: Settings | null;
  server: ServerStatus | null;
  logs: string[];
  /** Running number of `logs[0]` since the page loaded: stable keys for the log panel's rows. */
  logsFirstLine: number;
  /**
   * Lines of the current game dropped on the way (the page did not keep up) whose notices from the back end have left
   * `logs` with older lines: the panel keeps telling the player, apart from its newest lines.
   */
  logsDroppedBefore: number;
  logsOpen: boolean;
  toasts: Toast[];
  launcherUpdate: LauncherUpdate | null;
  launcherUpdatePhase: LauncherUpdatePhase | null;
  launcherUpdateFraction: number | null;
}

export interface LauncherActions {
  setPage(page: PageId): void;
  toggleLogs(): void;
  toast(text: string, tone?: ToastTone): void;
  dismissToast(id: number): void;
  bootstrap(): Promise<void>;
  refreshBuild(): Promise<void>;
  refreshAccount(): Promise<void>;
  refreshServer(): Promise<void>;
  signIn(): Promise<void>;
  signOut(): Promise<void>;
  patchSettings(patch: Partial<Settings>): Promise<void>;
  startLaunch(): Promise<void>;
  cancelLaunch(): Promise<void>;
  stopGame(): Promise<void>;
  checkLauncherUpdate(): Promise<void>;
  installLauncherUpdate(): Promise<void>;
}

export type LauncherStore = LauncherState & LauncherActions;

export type SetStore = (patch: Partial<LauncherStore>) => void;
export type GetStore = () => LauncherStore;

/** The back-end events a slice reacts to, by event name. */
export type EventHandlers = Partial<Record<EventName, (payload: unknown) => void>>;

export const errorText = (error: unknown) => String(error);

/** What the store talks through: the page's bridge, its motion setting and its language. */
export interface StoreDeps {
  bridge: Bridge;
  motion: Motion;
  locale: Locale;
}
