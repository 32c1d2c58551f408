import { describe, expect, test } from "vitest";
import type { AccountSummary, BuildStatus, LaunchProgress } from "../../host/types";
import { sampleAccount } from "../../host/mock";
import { launchPanelState, megabytes, panelTexts, type LaunchPanelInputs } from "./panelState";

const idle: LaunchProgress = {
  phase: "idle",
  messageKey: null,
  messageArgs: [],
  fraction: null,
  transferredBytes: null,
  totalBytes: null,
  bytesPerSecond: null,
};
const ready: BuildStatus = {
  state: "ready",
  totalFiles: 3,
  missingFiles: 0,
  minecraftVersion: "1.21.1",
  loader: "NeoForge",
  loaderVersion: "21.1.77",
  version: "2.4",
  changelog: null,
};
const account = (access: AccountSummary["access"]): AccountSummary => ({ ...sampleAccount, access });
const inputs = (patch: Partial<LaunchPanelInputs> = {}): LaunchPanelInputs => ({
  initialized: true,
  accountFailed: false,
  account: account("allowed"),
  build: ready,
  progress: idle,
  deviceAuth: null,
  pending: null,
  ...patch,
});
const at = (phase: LaunchProgress["phase"], patch: Partial<LaunchProgress> = {}) => ({ ...idle, phase, ...patch });

describe("launchPanelState precedence", () => {
  test.each([
    ["a running launch wins over a signed-out account", { account: null, progress: at("syncingModpack") }, "working"],
    ["a running sign-in shows before the store is ready", { initialized: false, deviceAuth: { userCode: null, expiresIn: null } }, "connecting"],
    ["a failed launch with an unusable build asks for the build", { progress: at("failed"), build: { ...ready, state: "unavailable" } }, "buildUnavailable"],
    ["a failed launch while access needs a check asks for the check", { progress: at("failed"), account: account("verificationRequired") }, "verificationRequired"],
    ["an account whose session ended counts as signed out", { account: account("signedOut") }, "signedOut"],
    ["an unknown access name asks to check the account again", { account: { ...account("allowed"), access: "banned" as never } }, "accountUnavailable"],
    ["a pending account check wins over a failed read", { pending: "refreshAccount", accountFailed: true }, "checkingAccount"],
    ["a build still being checked", { build: { ...ready, state: "checking" } }, "checkingBuild"],
    ["idle falls through to the account and build rows", { progress: idle }, "ready"],
  ] as Array<[string, Partial<LaunchPanelInputs>, string]>)("%s", (_name, patch, id) => {
    expect(launchPanelState(inputs(patch)).id).toBe(id);
  });

  test.each([
    [1.7, 1],
    [-0.2, 0],
    [0.42, 0.42],
    [Number.NaN, null],
    [Number.POSITIVE_INFINITY, null],
    [null, null],
  ])("a working fraction of %s draws %s", (fraction, drawn) => {
    expect(launchPanelState(inputs({ progress: at("syncingRuntime", { fraction }) })).fraction).toBe(drawn);
  });

  test("the changelog flag needs an initialized store and a non-blank changelog", () => {
    const withNotes = { ...ready, changelog: "  Fixes\n" };
    expect(launchPanelState(inputs({ build: withNotes })).changelog).toBe(true);
    expect(launchPanelState(inputs({ build: { ...ready, changelog: " \n " } })).changelog).toBe(false);
    expect(launchPanelState(inputs({ build: withNotes, initialized: false })).changelog).toBe(false);
  });
});

describe("panel texts", () => {
  const texts = (patch: Partial<LaunchPanelInputs>, language: "ru" | "en" = "en") => {
    const given = inputs(patch);
    return panelTexts({
      state: launchPanelState(given),
      progress: given.progress,
      build: given.build,
      deviceAuth: given.deviceAuth,
      siteHost: "thornvale.example",
      language,
    });
  };
  const transfer = at("syncingModpack", {
    messageKey: "ui.launch.feedback.updating_build",
    transferredBytes: 42_000_000,
    totalBytes: 100_000_000,
  });

  test.each([
    ["transfer figures in English", { progress: transfer }, "en", "Updating modpack", "40.1 / 95.4 MB"],
    ["transfer figures in Russian", { progress: transfer }, "ru", "Обновляем сборку", "40,1 / 95,4 МБ"],
    ["with a speed", { progress: { ...transfer, bytesPerSecond: 3_250_000 } }, "en", "Updating modpack", "40.1 / 95.4 MB · 3.1 MB/s"],
    ["no total: the message instead", { progress: { ...transfer, totalBytes: 0 } }, "en", "Updating modpack", "Updating build..."],
    ["ready names the game and loader", {}, "en", "Ready to play", "Minecraft 1.21.1 · NeoForge"],
    [
      "a cancelled launch translates its key argument",
      { progress: at("failed", { messageKey: "ui.launch.feedback.failed", messageArgs: ["ui.launch.feedback.cancelled"] }) },
      "en",
      "Could not launch game",
      "Launch failed: Launch cancelled.",
    ],
    [
      "a plain argument stays as it is",
      { progress: at("failed", { messageKey: "ui.launch.feedback.java_failed", messageArgs: ["21"] }) },
      "en",
      "Could not launch game",
      "Could not install Java 21. See the log for details.",
    ],
    ["failed without a key keeps the state text", { progress: at("failed") }, "en", "Could not launch game", "Details are available in the launch log."],
    ["connecting before the code", { deviceAuth: { userCode: null, expiresIn: null } }, "en", "Approve connection", "Open your account and approve the code on the website."],
    ["connecting with the code", { deviceAuth: { userCode: "AB12-CD34", expiresIn: 600 } }, "en", "Approve connection", "Code on the website: AB12-CD34"],
    ["signed out names the site", { account: null }, "en", "Connect your account", "Sign in to thornvale.example and approve this launcher."],
    ["an empty message key keeps the empty stage detail", { progress: at("checkingAccess", { messageKey: "" }) }, "ru", "Проверяем доступ", ""],
  ] as Array<[string, Partial<LaunchPanelInputs>, "ru" | "en", string, string]>)("%s", async (_name, patch, language, title, detail) => {
    expect(texts(patch, language)).toEqual({ title, detail });
  });

  test.each([
    [42_000_000, "40.1"],
    [41_995_469, "40.1"],
    [262_144, "0.3"], // 0.25 exactly: half away from zero
    [41_943_040, "40"],
    [0, "0"],
    [1_500_000_000, "1,430.5"],
  ])("%s bytes are %s MB", (bytes, text) => {
    expect(megabytes(bytes, "en")).toBe(text);
  });
});
