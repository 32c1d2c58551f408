import { type Bridge, eventNames } from "../../host/bridge";
import { osNotifications } from "../../host/notifications";
import type { BuildStatus, LaunchProgress } from "../../host/types";
import { createAnswerGate } from "../answerGate";
import { type DroppedLinesNotice, droppedLinesNotice } from "../droppedLines";
import {
  errorText,
  type EventHandlers,
  type GetStore,
  type LauncherActions,
  type LauncherState,
  type SetStore,
  type StoreDeps,
} from "../storeTypes";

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

export type LaunchFields = Pick<
  LauncherState,
  "build" | "progress" | "logs" | "logsFirstLine" | "logsDroppedBefore" | "logsOpen"
> &
  Pick<LauncherActions, "refreshBuild" | "startLaunch" | "cancelLaunch" | "stopGame" | "toggleLogs">;

const progressFrom = (patch: Partial<LaunchProgress>): LaunchProgress => ({ ...idleProgress, ...patch });

function syncTaskbarProgress(bridge: Bridge, progress: LaunchProgress): void {
  const { clearTaskbarProgress, notifyUser, setTaskbarProgress } = bridge;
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

/** A game line, or the back end's notice of game lines it dropped. */
type GameLogEntry = string | DroppedLinesNotice;

const lineText = (entry: GameLogEntry) => (typeof entry === "string" ? entry : entry.line);

/** The game lines that the drop notices among `entries` stand for, together. */
function droppedLinesIn(entries: readonly GameLogEntry[]): number {
  let count = 0;
  for (const entry of entries) if (typeof entry !== "string") count += entry.droppedLines;
  return count;
}

/** The installed build, the launch and the running game with its log lines. */
export function createLaunchSlice(set: SetStore, get: GetStore, { bridge }: StoreDeps) {
  const { clearTaskbarProgress, invokeCommand, notifyUser } = bridge;
  // Overlapping build reads: an answer older than the newest one applied is dropped.
  const buildAnswers = createAnswerGate();
  // Game lines wait here and reach the store at most once per frame.
  let pendingLines: GameLogEntry[] = [];
  // Dropped game lines whose notices were trimmed from the waiting lines before they reached the store.
  let pendingDroppedBefore = 0;
  // The current game's drop notices among `logs`, oldest first, by their lines' running numbers: each counts once it
  // leaves `logs` with older lines.
  let noticesKept: { serial: number; droppedLines: number }[] = [];
  let lineSerial = 0;
  let flushFrame: number | null = null;
  let flushTimer: ReturnType<typeof setTimeout> | null = null;

  /** The store fields that replace the whole log list (waiting game lines are dropped with it). */
  function logsReplacedBy(lines: string[]): Pick<LauncherState, "logs" | "logsFirstLine" | "logsDroppedBefore"> {
    pendingLines = [];
    pendingDroppedBefore = 0;
    noticesKept = [];
    const logs = lines.slice(-maxLogLines);
    const logsFirstLine = lineSerial;
    lineSerial += logs.length;
    return { logs, logsFirstLine, logsDroppedBefore: 0 };
  }

  function flushLogs(): void {
    if (flushFrame !== null && typeof cancelAnimationFrame === "function") cancelAnimationFrame(flushFrame);
    if (flushTimer !== null) clearTimeout(flushTimer);
    flushFrame = null;
    flushTimer = null;
    if (pendingLines.length === 0) return;
    const incoming = pendingLines;
    pendingLines = [];
    const { logs, logsFirstLine, logsDroppedBefore } = get();
    incoming.forEach((entry, index) => {
      if (typeof entry !== "string") noticesKept.push({ serial: lineSerial + index, droppedLines: entry.droppedLines });
    });
    const joined = logs.concat(incoming.map(lineText));
    const dropped = Math.max(0, joined.length - maxLogLines);
    lineSerial += incoming.length;
    // A flood's notices come first in each batch and would leave with the lines trimmed here: their counts stay.
    let droppedBefore = logsDroppedBefore + pendingDroppedBefore;
    while (noticesKept.length > 0 && noticesKept[0].serial < logsFirstLine + dropped) {
      droppedBefore += noticesKept[0].droppedLines;
      noticesKept.shift();
    }
    pendingDroppedBefore = 0;
    set({
      logs: dropped > 0 ? joined.slice(dropped) : joined,
      logsFirstLine: logsFirstLine + dropped,
      logsDroppedBefore: droppedBefore,
    });
  }

  /** A new game: the last one's drops are no longer told apart from its other lines. */
  function startGameLog(): void {
    flushLogs();
    noticesKept = [];
    pendingDroppedBefore = 0;
    set({ logsDroppedBefore: 0 });
  }

  function appendLogLine(line: GameLogEntry): void {
    pendingLines.push(line);
    // Only the newest lines can survive the next frame; trim now and then, not on every line.
    if (pendingLines.length >= 2 * maxLogLines) {
      pendingDroppedBefore += droppedLinesIn(pendingLines.slice(0, -maxLogLines));
      pendingLines = pendingLines.slice(-maxLogLines);
    }
    if (flushFrame !== null || flushTimer !== null) return;
    if (typeof requestAnimationFrame === "function") flushFrame = requestAnimationFrame(flushLogs);
    // A hidden window gets no frames; keep the list current anyway.
    flushTimer = setTimeout(flushLogs, 250);
  }

  const fields: LaunchFields = {
    build: null,
    progress: idleProgress,
    logs: [],
    logsFirstLine: 0,
    logsDroppedBefore: 0,
    logsOpen: false,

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

    async refreshBuild() {
      const ticket = buildAnswers.begin();
      const build = await invokeCommand("build_status");
      if (buildAnswers.accept(ticket)) set({ build });
    },

    async startLaunch() {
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
  };

  const handlers: EventHandlers = {
    [eventNames.launchProgress]: (payload: unknown) => {
      const progress = payload as LaunchProgress;
      const before = get().progress.phase;
      // The back end says so before the game's first line.
      if (progress.phase === "startingGame" && before !== "startingGame") startGameLog();
      set({ progress });
      syncTaskbarProgress(bridge, progress);
      // The modpack sync of a launch changes the installed build: once it is over, however it ended, the build is
      // read again, so an installed update no longer shows as one.
      if (before === "syncingModpack" && progress.phase !== "syncingModpack") void get().refreshBuild().catch(() => {});
    },
    [eventNames.buildStatus]: (payload: unknown) => {
      if (buildAnswers.accept(buildAnswers.begin())) set({ build: payload as BuildStatus });
    },
    [eventNames.gameLog]: (payload: unknown) => appendLogLine(droppedLinesNotice(payload) ?? String(payload)),
    // The back end sends events in order and starts watching for the exit only after "running": the exit is the last
    // word of a launch.
    [eventNames.gameExit]: (payload: unknown) => {
      set({ progress: idleProgress });
      clearTaskbarProgress();
      const code = Number(payload);
      if (code !== 0) {
        const { title, body } = osNotifications.gameExitedWithError(String(payload));
        void notifyUser(title, body);
      }
    },
  };

  return {
    fields,
    handlers,
    logsReplacedBy,
    /** Start-up: a ticket for the first build read. */
    beginBuildRead: () => buildAnswers.begin(),
    /** Start-up: the first build read's field, unless it failed or a newer read overtook it. */
    firstBuild(build: BuildStatus | null, ticket: number): Partial<LauncherState> {
      return build !== null && buildAnswers.accept(ticket) ? { build } : {};
    },
  };
}
