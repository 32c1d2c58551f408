import { create } from "zustand";
import {
  type EventName,
  clearTaskbarProgress,
  eventNames,
  invokeCommand,
  listenEvent,
  notifyUser,
  setTaskbarProgress,
} from "../host/bridge";
import { applyAnimationSetting } from "../host/motion";
import { osNotifications } from "../host/notifications";
import type {
  AccountSummary,
  BuildStatus,
  DeviceAuthPrompt,
  LaunchProgress,
  LauncherUpdate,
  ServerStatus,
  Settings,
  UpdateProgress,
} from "../host/types";
import { translate } from "../i18n/locale";
import { createAnswerGate } from "./answerGate";

export type PageId = "launch" | "accounts" | "wardrobe" | "mods" | "screenshots" | "settings";
export type ToastTone = "info" | "success" | "danger";
export type LauncherUpdatePhase = "available" | "downloading" | "verifying" | "restarting" | "failed";

export interface Toast {
  id: number;
  text: string;
  tone: ToastTone;
}

export const idleProgress: LaunchProgress = Object.freeze({
  phase: "idle",
  messageKey: null,
  messageArgs: [],
  fraction: null,
  transferredBytes: null,
  totalBytes: null,
  bytesPerSecond: null,
}) as LaunchProgress;

export const maxLogLines = 1000;
export const toastLifetimeMs = 5200;
export const serverPollMs = 60_000;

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

const errorText = (error: unknown) => String(error);
const busyUpdatePhases: ReadonlySet<LauncherUpdatePhase | null> = new Set(["downloading", "verifying", "restarting"]);

// Values kept beside the store for the page's life.
let toastSequence = 0;
let accountGeneration = 0;
let offlineStreak = 0;
// Moves whenever the chosen server changes, so a status of the previous server is dropped.
let serverGeneration = 0;
let serverPoll: ReturnType<typeof setInterval> | null = null;
let bootstrapRun: Promise<void> | null = null;
// Overlapping build and account reads: an answer older than the newest one applied is dropped.
const buildAnswers = createAnswerGate();
const accountAnswers = createAnswerGate();
// A game that exited before its "running" progress arrived (events travel unordered).
let exitedBeforeRunning = false;
// Game lines wait here and reach the store at most once per frame.
let pendingLines: string[] = [];
let lineSerial = 0;
let flushFrame: number | null = null;
let flushTimer: ReturnType<typeof setTimeout> | null = null;

export const useLauncherStore = create<LauncherStore>()((set, get) => {
  const progressFrom = (patch: Partial<LaunchProgress>): LaunchProgress => ({ ...idleProgress, ...patch });

  /** The store fields that replace the whole log list (waiting game lines are dropped with it). */
  function logsReplacedBy(lines: string[]): Pick<LauncherState, "logs" | "logsFirstLine"> {
    pendingLines = [];
    const logs = lines.slice(-maxLogLines);
    const logsFirstLine = lineSerial;
    lineSerial += logs.length;
    return { logs, logsFirstLine };
  }

  function flushLogs(): void {
    if (flushFrame !== null && typeof cancelAnimationFrame === "function") cancelAnimationFrame(flushFrame);
    if (flushTimer !== null) clearTimeout(flushTimer);
    flushFrame = null;
    flushTimer = null;
    if (pendingLines.length === 0) return;
    const incoming = pendingLines;
    pendingLines = [];
    const { logs, logsFirstLine } = get();
    const joined = logs.concat(incoming);
    const dropped = Math.max(0, joined.length - maxLogLines);
    lineSerial += incoming.length;
    set({ logs: dropped > 0 ? joined.slice(dropped) : joined, logsFirstLine: logsFirstLine + dropped });
  }

  function appendLogLine(line: string): void {
    pendingLines.push(line);
    // Only the newest lines can survive the next frame; trim now and then, not on every line.
    if (pendingLines.length >= 2 * maxLogLines) pendingLines = pendingLines.slice(-maxLogLines);
    if (flushFrame !== null || flushTimer !== null) return;
    if (typeof requestAnimationFrame === "function") flushFrame = requestAnimationFrame(flushLogs);
    // A hidden window gets no frames; keep the list current anyway.
    flushTimer = setTimeout(flushLogs, 250);
  }

  function syncTaskbarProgress(progress: LaunchProgress): void {
    switch (progress.phase) {
      case "idle":
      case "failed":
      case "stoppingGame":
        clearTaskbarProgress();
        return;
      case "running":
        clearTaskbarProgress();
        void notifyUser(osNotifications.gameStarted.title, osNotifications.gameStarted.body);
        return;
      default:
        setTaskbarProgress(progress.fraction, progress.fraction === null);
    }
  }

  const handlers = {
    [eventNames.launchProgress]: (payload: unknown) => {
      const progress = payload as LaunchProgress;
      if (progress.phase === "running" && exitedBeforeRunning) {
        exitedBeforeRunning = false;
        return;
      }
      const before = get().progress.phase;
      set({ progress });
      syncTaskbarProgress(progress);
      // The modpack sync of a launch changes the installed build: once it is over, however it ended, the build is
      // read again, so an installed update no longer shows as one.
      if (before === "syncingModpack" && progress.phase !== "syncingModpack") void get().refreshBuild().catch(() => {});
    },
    [eventNames.buildStatus]: (payload: unknown) => {
      if (buildAnswers.accept(buildAnswers.begin())) set({ build: payload as BuildStatus });
    },
    [eventNames.accountChanged]: (payload: unknown) => {
      accountGeneration += 1;
      set({ account: payload as AccountSummary | null, accountLoadFailed: false, deviceAuth: null });
    },
    [eventNames.accountDeviceAuth]: (payload: unknown) => set({ deviceAuth: payload as DeviceAuthPrompt }),
    [eventNames.gameLog]: (payload: unknown) => appendLogLine(String(payload)),
    [eventNames.gameExit]: (payload: unknown) => {
      const phase = get().progress.phase;
      if (phase !== "running" && phase !== "stoppingGame") exitedBeforeRunning = true;
      set({ progress: idleProgress });
      clearTaskbarProgress();
      const code = Number(payload);
      if (code !== 0) {
        const { title, body } = osNotifications.gameExitedWithError(String(payload));
        void notifyUser(title, body);
      }
    },
    [eventNames.updateProgress]: (payload: unknown) => {
      // After the install answered (failed) late events of that install must not look busy again.
      if (!busyUpdatePhases.has(get().launcherUpdatePhase)) return;
      const update = payload as UpdateProgress;
      set({ launcherUpdatePhase: update.phase, launcherUpdateFraction: update.fraction });
      if (update.phase === "downloading") setTaskbarProgress(update.fraction, update.fraction === null);
      else clearTaskbarProgress();
    },
  } satisfies Record<string, (payload: unknown) => void>;

  async function runBootstrap(): Promise<void> {
    const generation = accountGeneration;
    const buildTicket = buildAnswers.begin();
    const [accountRead, build, settings, logs] = await Promise.all([
      invokeCommand("account_state").then(
        (account) => ({ account, failed: false }),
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
      ...(build !== null && buildAnswers.accept(buildTicket) ? { build } : {}),
      settings,
      ...logsReplacedBy(Array.isArray(logs) ? logs : []),
      initialized: true,
      ...(accountGeneration === generation ? { account: accountRead.account, accountLoadFailed: accountRead.failed } : {}),
    });
    if (settings) applyAnimationSetting(settings.animations);
    void get().refreshServer();
    serverPoll ??= setInterval(() => void get().refreshServer(), serverPollMs);
    if (accountGeneration === generation) {
      const ticket = accountAnswers.begin();
      invokeCommand("account_refresh").then(
        (account) => {
          if (accountGeneration === generation && accountAnswers.accept(ticket)) set({ account, accountLoadFailed: false });
        },
        () => {},
      );
    }
    await Promise.all(
      Object.entries(handlers).map(([event, handler]) => listenEvent(event as EventName, handler)),
    );
    void get().checkLauncherUpdate();
  }

  return {
    initialized: false,
    accountLoadFailed: false,
    page: "launch",
    account: null,
    deviceAuth: null,
    build: null,
    progress: idleProgress,
    settings: null,
    server: null,
    logs: [],
    logsFirstLine: 0,
    logsOpen: false,
    toasts: [],
    launcherUpdate: null,
    launcherUpdatePhase: null,
    launcherUpdateFraction: null,

    setPage: (page) => set({ page }),

    toggleLogs() {
      const logsOpen = !get().logsOpen;
      set({ logsOpen });
      if (!logsOpen || get().progress.phase === "running") return;
      invokeCommand("logs_tail").then(
        (lines) => {
          if (get().logsOpen && get().progress.phase !== "running") set(logsReplacedBy(lines));
        },
        () => {},
      );
    },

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

    async refreshBuild() {
      const ticket = buildAnswers.begin();
      const build = await invokeCommand("build_status");
      if (buildAnswers.accept(ticket)) set({ build });
    },

    async refreshAccount() {
      const generation = accountGeneration;
      const ticket = accountAnswers.begin();
      try {
        const account = await invokeCommand("account_refresh");
        if (accountGeneration === generation && accountAnswers.accept(ticket)) set({ account, accountLoadFailed: false });
      } catch (error) {
        // A newer answer already holds: this failure says nothing about the account any more.
        if (accountGeneration !== generation || !accountAnswers.accept(ticket)) return;
        set({ accountLoadFailed: true });
        throw error;
      }
    },

    async refreshServer() {
      const generation = serverGeneration;
      let status: ServerStatus;
      try {
        status = await invokeCommand("server_status");
      } catch {
        return;
      }
      if (generation !== serverGeneration) return;
      if (status.online) {
        offlineStreak = 0;
        set({ server: status });
        return;
      }
      offlineStreak += 1;
      const shown = get().server;
      if (offlineStreak >= 3 || shown === null || !shown.online) set({ server: status });
    },

    async signIn() {
      if (get().deviceAuth !== null) return;
      accountGeneration += 1;
      const generation = accountGeneration;
      set({ deviceAuth: { userCode: null, expiresIn: null } });
      try {
        const account = await invokeCommand("account_sign_in");
        if (accountGeneration === generation) set({ account, accountLoadFailed: false, deviceAuth: null });
      } catch (error) {
        if (accountGeneration !== generation) return;
        set({ deviceAuth: null });
        throw error;
      }
    },

    async signOut() {
      accountGeneration += 1;
      const generation = accountGeneration;
      set({ deviceAuth: null });
      await invokeCommand("account_sign_out");
      if (accountGeneration === generation) set({ account: null, accountLoadFailed: false, deviceAuth: null });
    },

    async patchSettings(patch) {
      const settings = await invokeCommand("settings_set", { patch });
      set({ settings });
      applyAnimationSetting(settings.animations);
      if ("server" in patch) {
        serverGeneration += 1;
        offlineStreak = 0;
        set({ server: null });
        void get().refreshServer();
      }
    },

    async startLaunch() {
      exitedBeforeRunning = false;
      set({ progress: progressFrom({ phase: "checkingAccess" }) });
      try {
        await invokeCommand("launch_start");
      } catch (error) {
        if (get().progress.phase !== "failed") {
          set({
            progress: progressFrom({
              phase: "failed",
              messageKey: "ui.launch.feedback.failed",
              messageArgs: [errorText(error)],
            }),
          });
        }
      }
    },

    async cancelLaunch() {
      const previous = get().progress;
      set({ progress: { ...previous, phase: "cancelling" } });
      try {
        await invokeCommand("launch_cancel");
      } catch (error) {
        set({ progress: previous });
        throw error;
      }
    },

    async stopGame() {
      set({ progress: progressFrom({ phase: "stoppingGame", messageKey: "ui.launch.feedback.stopping_game" }) });
      try {
        await invokeCommand("launch_stop_game");
      } catch (error) {
        set({ progress: progressFrom({ phase: "running" }) });
        throw error;
      }
    },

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
        get().toast(translate("ui.launcher_update.failed", errorText(error)), "danger");
      }
    },
  };
});
