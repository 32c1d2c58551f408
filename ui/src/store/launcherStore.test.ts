import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { freshStore, progress, settle, type LauncherStoreApi } from "../testing/fakeHost";
import type { MockControl } from "../host/mock";
import { eventNames } from "../host/bridge";
import { idleProgress } from "./launcherStore";

let control: MockControl;
let store: LauncherStoreApi;
const state = () => store.getState();

const serverStatus = (online: boolean, address = "play.thornvale.example") => ({
  address,
  online,
  players: online ? 5 : 0,
  maxPlayers: online ? 100 : 0,
  sample: [],
  latencyMs: online ? 20 : null,
  motd: null,
  favicon: null,
});

beforeEach(async () => {
  ({ control, store } = await freshStore());
  vi.spyOn(document, "hasFocus").mockReturnValue(false);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("server status", () => {
  test("an online status gives way only to the third offline answer in a row; rejections do not count", async () => {
    control.queue(
      "server_status",
      { value: serverStatus(true) },
      { value: serverStatus(false) },
      { error: "ping failed" },
      { value: serverStatus(false) },
      { value: serverStatus(false) },
    );
    const shown: Array<boolean | undefined> = [];
    for (let poll = 0; poll < 5; poll++) {
      await state().refreshServer();
      shown.push(state().server?.online);
    }
    expect(shown).toEqual([true, true, true, true, false]);
  });

  test("a first status, or one already offline, is replaced at once; an online answer restarts the count", async () => {
    control.queue(
      "server_status",
      { value: serverStatus(false) },
      { value: serverStatus(true) },
      { value: serverStatus(false) },
      { value: serverStatus(true) },
      { value: serverStatus(false) },
      { value: serverStatus(false) },
    );
    const shown: Array<boolean | undefined> = [];
    for (let poll = 0; poll < 6; poll++) {
      await state().refreshServer();
      shown.push(state().server?.online);
    }
    expect(shown).toEqual([false, true, true, true, true, true]);
  });

  test("choosing another server clears the status, polls at once and drops the old server's late answer", async () => {
    control.queue("server_status", { value: serverStatus(true) });
    await state().refreshServer();
    const late = control.defer("server_status");
    const pending = state().refreshServer();
    control.queue("server_status", { value: serverStatus(false, "other.example") });

    await state().patchSettings({ server: "other" });
    await settle();
    expect(state().server).toEqual(serverStatus(false, "other.example"));

    late.resolve(serverStatus(true));
    await pending;
    expect(state().server?.address).toBe("other.example");
    expect(control.callsOf("settings_set")[0].args).toEqual({ patch: { server: "other" } });
  });
});

describe("server status after the account goes", () => {
  test.each([
    ["a sign-out", () => state().signOut()],
    ["an account event with no account", async () => control.emit("account://changed", null)],
  ])("%s reads the default server's status at once and drops the old server's late answer", async (_, leave) => {
    control.queue("server_status", { value: serverStatus(true) });
    await state().bootstrap();
    await settle();
    expect(state().server?.online).toBe(true);
    const late = control.defer("server_status");
    const pending = state().refreshServer();
    const polls = control.callsOf("server_status").length;
    control.queue("server_status", { value: serverStatus(false, "127.0.0.1") });

    await leave();
    await settle();
    expect(state().account).toBeNull();
    expect(control.callsOf("server_status").length).toBeGreaterThan(polls);
    expect(state().server).toEqual(serverStatus(false, "127.0.0.1"));
    late.resolve(serverStatus(true));
    await pending;
    expect(state().server?.address).toBe("127.0.0.1");
  });
});

describe("bootstrap", () => {
  test("runs once however often it is called, subscribes to every event and polls every minute", async () => {
    vi.useFakeTimers();
    await Promise.all([state().bootstrap(), state().bootstrap()]);
    await state().bootstrap();
    expect(control.callsOf("account_state")).toHaveLength(1);
    for (const event of Object.values(eventNames)) {
      expect(control.listenerCount(event), event).toBe(1);
    }
    expect(state()).toMatchObject({ initialized: true, account: { nickname: "Aldric" }, launcherUpdatePhase: null });
    await settle();
    const polls = control.callsOf("server_status").length;
    await vi.advanceTimersByTimeAsync(120_000);
    expect(control.callsOf("server_status")).toHaveLength(polls + 2);
  });

  test("failed first reads fail soft", async () => {
    const account = control.defer("account_state");
    control.reject("account_refresh", "network: offline");
    control.reject("build_status", "offline");
    control.reject("logs_tail", "gone");
    vi.spyOn(console, "error").mockImplementation(() => {});
    control.reject("settings_get", "broken");
    const running = state().bootstrap();
    account.reject("io: denied");
    await running;
    expect(state()).toMatchObject({ initialized: true, build: null, settings: null, logs: [], account: null, accountLoadFailed: true });
  });

  test("a sign-out during the first reads wins over their account answer", async () => {
    const account = control.defer("account_state");
    const running = state().bootstrap();
    await state().signOut();
    account.resolve({ nickname: "Stale" });
    await running;
    await settle();
    expect(state()).toMatchObject({ initialized: true, account: null, accountLoadFailed: false });
    expect(control.callsOf("account_refresh")).toHaveLength(0);
  });
});

// The back end's notice of `count` game lines it dropped, as the `game://log` payload carries it.
const notice = (count: number) => ({
  line: `[Velmora] ${count} ${count === 1 ? "line" : "lines"} of game output dropped: the log could not keep up`,
  droppedLines: count,
});

describe("game output and launch progress", () => {
  test("game lines arrive at most once per frame and the list keeps the newest 1,000", async () => {
    vi.useFakeTimers();
    await state().bootstrap();
    control.emit("launch://progress", progress("running"));
    for (let line = 1; line <= 1001; line++) control.emit("game://log", `line ${line}`);
    const before = state().logs.length;
    await vi.advanceTimersToNextFrame();
    const { logs, logsFirstLine } = state();
    expect(before).toBe(2); // the launcher log read at start, nothing applied yet
    expect(logs).toHaveLength(1000);
    expect(logs[0]).toBe("line 2");
    expect(logs[999]).toBe("line 1001");
    control.emit("game://log", "line 1002");
    await vi.advanceTimersToNextFrame();
    expect(state().logs[0]).toBe("line 3");
    expect(state().logsFirstLine).toBe(logsFirstLine + 1);
  });

  test("drop notices trimmed with older lines keep counting: in one frame, over frames, and past 2,000 waiting lines", async () => {
    vi.useFakeTimers();
    await state().bootstrap();
    control.emit("launch://progress", progress("running"));
    const batch = (first: number, dropped: number) => {
      control.emit("game://log", notice(dropped));
      for (let line = first; line < first + 1300; line++) control.emit("game://log", `line ${line}`);
    };
    // A window's batch: the notice first, then more lines than the panel keeps.
    batch(0, 1);
    await vi.advanceTimersToNextFrame();
    expect(state().logs).toHaveLength(1000);
    expect(state().logs.some((line) => line.startsWith("[Velmora]"))).toBe(false);
    expect(state().logsDroppedBefore).toBe(1);
    // Two batches in one frame: the first's notice leaves with the trimmed waiting lines.
    batch(1300, 500);
    batch(2600, 7000);
    await vi.advanceTimersToNextFrame();
    expect(state().logsDroppedBefore).toBe(7501);
    expect(state().logs[999]).toBe("line 3899");
    // A notice still among the kept lines is shown there and not counted twice; the launcher log read anew starts over.
    control.emit("game://log", notice(3));
    await vi.advanceTimersToNextFrame();
    expect(state().logs[999]).toBe(notice(3).line);
    expect(state().logsDroppedBefore).toBe(7501);
    control.emit("game://exit", 0);
    control.reply("logs_tail", ["a launcher line"]);
    state().toggleLogs();
    await settle();
    expect(state()).toMatchObject({ logs: ["a launcher line"], logsDroppedBefore: 0 });
  });

  test("only the back end's notices count: a game line worded like one is a line; each game counts its own", async () => {
    vi.useFakeTimers();
    await state().bootstrap();
    const flood = (from: number, count: number) => {
      for (let line = from; line < from + count; line++) control.emit("game://log", `line ${line}`);
    };
    control.emit("launch://progress", progress("startingGame"));
    control.emit("launch://progress", progress("running"));
    // Text that reads as a notice, from the game itself, and one from the back end; both leave with older lines.
    control.emit("game://log", "[Velmora] 123456789012345678901234 lines of game output dropped: the log could not keep up");
    control.emit("game://log", "[Velmora] 5 lines of game output dropped: the log could not keep up");
    control.emit("game://log", notice(40));
    flood(0, 1000);
    await vi.advanceTimersToNextFrame();
    expect(state().logs[0]).toBe("line 0");
    expect(state().logsDroppedBefore).toBe(40);
    // A notice whose count does not pass for one is a line like any other.
    control.emit("game://log", { line: "[Velmora] 7 lines of game output dropped: the log could not keep up", droppedLines: "7" });
    control.emit("game://log", notice(2));
    control.emit("game://exit", 0);
    await vi.advanceTimersToNextFrame();
    expect(state().logs.slice(-2)).toEqual(["[object Object]", notice(2).line]);
    expect(state().logsDroppedBefore).toBe(40);

    // The next game, with the panel open all along: the last game's count and its notice still in view start over.
    control.emit("launch://progress", progress("checkingAccess"));
    expect(state().logsDroppedBefore).toBe(40);
    control.emit("launch://progress", progress("startingGame"));
    expect(state().logsDroppedBefore).toBe(0);
    control.emit("launch://progress", progress("running"));
    control.emit("game://log", notice(9));
    flood(1000, 1000);
    await vi.advanceTimersToNextFrame();
    expect(state().logs[0]).toBe("line 1000");
    expect(state().logsDroppedBefore).toBe(9);
  });

  test("a game that exits after running leaves the launcher idle, and the next launch runs normally", async () => {
    control.reply("plugin:notification|is_permission_granted", true);
    await state().bootstrap();
    for (const code of [1, 0]) {
      await state().startLaunch();
      control.emit("launch://progress", progress("startingGame"));
      control.emit("launch://progress", progress("running"));
      expect(state().progress.phase).toBe("running");
      control.emit("game://exit", code);
      await settle();
      expect(state().progress).toEqual(idleProgress);
    }
    const notified = control.callsOf("plugin:notification|notify").map((call) => call.args);
    // Started, exited with 1, started again; the clean exit says nothing.
    expect(notified).toEqual([
      { options: { title: "Minecraft запущен", body: "Сборка обновлена, игра стартовала." } },
      { options: { title: "Minecraft закрылся с ошибкой", body: "Код выхода 1. Логи в панели логов." } },
      { options: { title: "Minecraft запущен", body: "Сборка обновлена, игра стартовала." } },
    ]);
  });

  test("no notification while the window has the focus", async () => {
    vi.spyOn(document, "hasFocus").mockReturnValue(true);
    control.reply("plugin:notification|is_permission_granted", true);
    await state().bootstrap();
    control.emit("launch://progress", progress("running"));
    control.emit("game://exit", -1);
    await settle();
    expect(control.calls.filter((call) => call.name.startsWith("plugin:notification"))).toEqual([]);
  });

  test("permission is asked for once refused, and a refusal shows nothing", async () => {
    control.reply("plugin:notification|is_permission_granted", false);
    control.reply("plugin:notification|request_permission", "denied");
    await state().bootstrap();
    control.emit("game://exit", 3);
    await settle();
    expect(control.calls.filter((call) => call.name.startsWith("plugin:notification")).map((call) => call.name)).toEqual([
      "plugin:notification|is_permission_granted",
      "plugin:notification|request_permission",
    ]);
  });

  test("taskbar progress follows launch events, not local records", async () => {
    await state().bootstrap();
    const before = control.callsOf("window_set_progress").length;
    control.emit("launch://progress", progress("syncingRuntime", 0.25));
    control.emit("launch://progress", progress("syncingModpack"));
    control.emit("launch://progress", progress("failed"));
    await state().stopGame();
    const sent = control.callsOf("window_set_progress").slice(before).map((call) => call.args);
    expect(sent).toEqual([
      { fraction: 0.25, indeterminate: false },
      { fraction: null, indeterminate: true },
      { fraction: null, indeterminate: false },
    ]);
  });

  test("the build is read again once a launch's modpack sync is over, however it ended", async () => {
    const build = (state: string) => ({ state, totalFiles: 1, missingFiles: 0 });
    control.reply("build_status", build("update"));
    await state().bootstrap();
    for (const next of ["preparingMinecraft", "failed"]) {
      const reads = control.callsOf("build_status").length;
      control.reply("build_status", build(next === "failed" ? "update" : "ready"));
      control.emit("launch://progress", progress("syncingModpack"));
      control.emit("launch://progress", progress("syncingModpack", 0.5));
      expect(control.callsOf("build_status"), next).toHaveLength(reads);
      control.emit("launch://progress", progress(next));
      await settle();
      expect(control.callsOf("build_status"), next).toHaveLength(reads + 1);
      expect(state().build?.state, next).toBe(next === "failed" ? "update" : "ready");
    }
  });

  test("a launch rejection shows the error unless the back end's failed record came first", async () => {
    control.queue("launch_start", { error: "Minecraft is already running." });
    await state().startLaunch();
    expect(state().progress).toMatchObject({
      phase: "failed",
      messageKey: "ui.launch.feedback.failed",
      messageArgs: ["Minecraft is already running."],
    });

    await state().bootstrap();
    const answer = control.defer("launch_start");
    const launching = state().startLaunch();
    const backendFailure = { ...progress("failed"), messageKey: "ui.launch.feedback.java_failed", messageArgs: ["21"] };
    control.emit("launch://progress", backendFailure);
    answer.reject("Automatic Java 21 installation failed.");
    await launching;
    expect(state().progress).toEqual(backendFailure);
  });

  test("a refused cancel or stop restores the launch state", async () => {
    store.setState({ progress: progress("syncingModpack", 0.5) as never });
    control.queue("launch_cancel", { error: "nope" });
    await expect(state().cancelLaunch()).rejects.toBe("nope");
    expect(state().progress).toMatchObject({ phase: "syncingModpack", fraction: 0.5 });

    control.queue("launch_stop_game", { error: "gone" });
    await expect(state().stopGame()).rejects.toBe("gone");
    expect(state().progress.phase).toBe("running");
  });
});

describe("launcher update", () => {
  const offered = { version: "1.1.0", notes: null, mandatory: false };

  test("events that arrive after the install failed do not bring back a busy state", async () => {
    await state().bootstrap();
    store.setState({ launcherUpdate: offered, launcherUpdatePhase: "available" });
    const answer = control.defer("launcher_update_install");
    const installing = state().installLauncherUpdate();
    control.emit("update://progress", { phase: "downloading", transferredBytes: 10, totalBytes: 40, fraction: 0.25 });
    expect(state()).toMatchObject({ launcherUpdatePhase: "downloading", launcherUpdateFraction: 0.25 });

    answer.reject("launcher update: Download request failed with status: 404");
    await installing;
    control.emit("update://progress", { phase: "verifying", transferredBytes: 40, totalBytes: null, fraction: null });
    expect(state()).toMatchObject({ launcherUpdatePhase: "failed", launcherUpdateFraction: null });
    expect(state().toasts.map((toast) => [toast.tone, toast.text])).toEqual([
      ["danger", expect.stringContaining("launcher update: Download request failed with status: 404")],
    ]);
  });

  test("an install without an offer, or while one runs, calls nothing", async () => {
    await state().installLauncherUpdate();
    store.setState({ launcherUpdate: offered, launcherUpdatePhase: "verifying" });
    await state().installLauncherUpdate();
    expect(control.callsOf("launcher_update_install")).toHaveLength(0);
  });
});

describe("accounts", () => {
  test("a second sign-in while one runs calls nothing, and an account event makes the answer stale", async () => {
    const answer = control.defer("account_sign_in");
    const signingIn = state().signIn();
    await state().signIn();
    expect(control.callsOf("account_sign_in")).toHaveLength(1);
    expect(state().deviceAuth).toEqual({ userCode: null, expiresIn: null });

    await state().bootstrap();
    control.emit("account://device-auth", { userCode: "WXYZ-1234", expiresIn: 600 });
    expect(state().deviceAuth?.userCode).toBe("WXYZ-1234");
    control.emit("account://changed", null);
    answer.reject("This sign-in was cancelled or replaced.");
    await expect(signingIn).resolves.toBeUndefined();
    expect(state()).toMatchObject({ account: null, deviceAuth: null });
  });

  test("a refresh answer or rejection that an account event overtook is dropped; otherwise a rejection marks the failure", async () => {
    await state().bootstrap();
    await settle();
    const answer = control.defer("account_refresh");
    const refreshing = state().refreshAccount();
    control.emit("account://changed", null);
    answer.resolve({ nickname: "Stale" });
    await refreshing;
    expect(state()).toMatchObject({ account: null, accountLoadFailed: false });

    const refused = control.defer("account_refresh");
    const failing = state().refreshAccount();
    control.emit("account://changed", null);
    refused.reject("network: offline");
    await expect(failing).resolves.toBeUndefined();
    expect(state().accountLoadFailed).toBe(false);

    control.queue("account_refresh", { error: "network: offline" });
    await expect(state().refreshAccount()).rejects.toBe("network: offline");
    expect(state().accountLoadFailed).toBe(true);
  });

  test("toggling the log panel reads the launcher log only while no game runs", async () => {
    control.reply("logs_tail", ["a", "b", "c"]);
    state().toggleLogs();
    await settle();
    expect(state().logs).toEqual(["a", "b", "c"]);
    state().toggleLogs();
    store.setState({ progress: progress("running") as never });
    state().toggleLogs();
    expect(control.callsOf("logs_tail")).toHaveLength(1);
  });
});
