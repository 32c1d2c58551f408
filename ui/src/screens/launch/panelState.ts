/**
 * The launch panel's state: the whole store folded into one of nineteen states by a pure function,
 * plus the texts each state shows.
 */
import type { AccountSummary, BuildStatus, DeviceAuthPrompt, LaunchPhase, LaunchProgress } from "../../host/types";
import { catalogue, type Language } from "../../i18n/catalogue";
import { translateIn } from "../../i18n/locale";

export type LaunchPanelStateId =
  | "initializing"
  | "accountUnavailable"
  | "signedOut"
  | "nicknameRequired"
  | "passMissing"
  | "blocked"
  | "disabled"
  | "verificationRequired"
  | "checkingAccount"
  | "checkingBuild"
  | "buildUnavailable"
  | "ready"
  | "update"
  | "connecting"
  | "working"
  | "cancelling"
  | "running"
  | "stopping"
  | "failed";

export type PanelAction = "launch" | "stop" | "account" | "pass" | "refreshAccount" | "refreshBuild";
export type PendingAction = "refreshAccount" | "refreshBuild" | null;
export type PanelTone = "neutral" | "accent" | "warning" | "danger";

export interface LaunchPanelState {
  id: LaunchPanelStateId;
  action: PanelAction | null;
  tone: PanelTone;
  cancel: boolean;
  logs: boolean;
  fraction: number | null;
  changelog: boolean;
}

export interface LaunchPanelInputs {
  initialized: boolean;
  accountFailed: boolean;
  account: AccountSummary | null;
  build: BuildStatus | null;
  progress: LaunchProgress;
  deviceAuth: DeviceAuthPrompt | null;
  pending: PendingAction;
}

export const launchStages: readonly LaunchPhase[] = [
  "checkingAccess",
  "syncingRuntime",
  "syncingModpack",
  "refreshingSession",
  "preparingMinecraft",
  "startingGame",
];

const hasText = (text: string | null | undefined) => typeof text === "string" && text.trim() !== "";

function clampedFraction(fraction: number | null): number | null {
  if (typeof fraction !== "number" || !Number.isFinite(fraction)) return null;
  return Math.min(Math.max(fraction, 0), 1);
}

export function launchPanelState(inputs: LaunchPanelInputs): LaunchPanelState {
  const { initialized, accountFailed, account, build, progress, deviceAuth, pending } = inputs;
  const base: LaunchPanelState = {
    id: "ready",
    action: null,
    tone: "neutral",
    cancel: false,
    logs: false,
    fraction: null,
    changelog: initialized && hasText(build?.changelog),
  };
  const state = (id: LaunchPanelStateId, fields: Partial<LaunchPanelState> = {}): LaunchPanelState => ({
    ...base,
    id,
    ...fields,
  });
  const phase = progress.phase;
  const access = account?.access;

  if (phase === "running") return state("running", { action: "stop" });
  if (phase === "stoppingGame") return state("stopping");
  if (phase === "cancelling") return state("cancelling");
  if (launchStages.includes(phase)) {
    return state("working", { cancel: true, fraction: clampedFraction(progress.fraction) });
  }
  if (deviceAuth !== null) return state("connecting");
  if (!initialized) return state("initializing", { changelog: false });
  if (pending === "refreshAccount") return state("checkingAccount");
  if (accountFailed) return state("accountUnavailable", { action: "refreshAccount", tone: "warning" });
  if (account === null || access === "signedOut") return state("signedOut", { action: "account", tone: "accent" });
  if (access === "nicknameRequired") return state("nicknameRequired", { action: "account", tone: "warning" });
  if (access === "passMissing") return state("passMissing", { action: "pass", tone: "warning" });
  if (access === "blocked" || access === "disabled") return state(access, { action: "account", tone: "danger" });
  if (access === "verificationRequired") {
    return state("verificationRequired", { action: "refreshAccount", tone: "warning" });
  }
  if (access !== "allowed") return state("accountUnavailable", { action: "refreshAccount", tone: "warning" });
  if (pending === "refreshBuild" || build?.state === "checking") return state("checkingBuild");
  if (build === null || (build.state !== "ready" && build.state !== "update")) {
    return state("buildUnavailable", { action: "refreshBuild", tone: "warning" });
  }
  if (phase === "failed") return state("failed", { action: "launch", tone: "danger", logs: true });
  if (build.state === "update") return state("update", { action: "launch", tone: "accent" });
  return state("ready", { action: "launch", tone: "accent" });
}

type Pair = readonly [ru: string, en: string];

export const launchStateTexts: Record<LaunchPanelStateId, { title: Pair; detail: Pair }> = {
  initializing: {
    title: ["Проверяем клиент", "Checking client"],
    detail: ["Загружаем аккаунт и сведения о сборке.", "Loading account and modpack information."],
  },
  accountUnavailable: {
    title: ["Не удалось проверить аккаунт", "Could not check account"],
    detail: ["Повторите проверку. Входить заново пока не нужно.", "Try checking again before signing in again."],
  },
  signedOut: {
    title: ["Подключите аккаунт", "Connect your account"],
    detail: ["Войдите на {site} и подтвердите подключение лаунчера.", "Sign in to {site} and approve this launcher."],
  },
  nicknameRequired: {
    title: ["Нужен игровой ник", "Choose a player name"],
    detail: [
      "Завершите настройку игрового профиля в аккаунте.",
      "Finish setting up your player profile in your account.",
    ],
  },
  passMissing: {
    title: ["Нет проходки", "A pass is required"],
    detail: ["Оформить проходку можно в личном кабинете на сайте.", "Get a pass through your account on the website."],
  },
  blocked: {
    title: ["Доступ заблокирован", "Access blocked"],
    detail: [
      "Посмотрите сведения об ограничении в аккаунте.",
      "Open your account for information about this restriction.",
    ],
  },
  disabled: {
    title: ["Игровой доступ отключён", "Game access disabled"],
    detail: [
      "Проверьте состояние игрового профиля в аккаунте.",
      "Check the status of your player profile in your account.",
    ],
  },
  verificationRequired: {
    title: ["Нужно проверить доступ", "Access check required"],
    detail: ["Обновим сведения об аккаунте перед запуском.", "Refresh account information before launching."],
  },
  checkingAccount: {
    title: ["Проверяем доступ", "Checking access"],
    detail: ["Получаем актуальное состояние аккаунта.", "Getting the current account status."],
  },
  checkingBuild: {
    title: ["Проверяем сборку", "Checking modpack"],
    detail: ["Получаем сведения об игровом клиенте.", "Getting information about the game client."],
  },
  buildUnavailable: {
    title: ["Сборка недоступна", "Modpack unavailable"],
    detail: [
      "Не удалось получить сборку. Попробуйте проверить ещё раз.",
      "Could not load the modpack. Try checking again.",
    ],
  },
  ready: { title: ["Готово к запуску", "Ready to play"], detail: ["", ""] },
  update: {
    title: ["Есть обновление сборки", "Modpack update available"],
    detail: ["Установится автоматически перед запуском.", "It will be installed automatically before launch."],
  },
  connecting: {
    title: ["Подтвердите подключение", "Approve connection"],
    detail: ["Откройте аккаунт и подтвердите код на сайте.", "Open your account and approve the code on the website."],
  },
  working: { title: ["Подготавливаем игру", "Preparing game"], detail: ["", ""] },
  cancelling: {
    title: ["Отменяем запуск", "Cancelling launch"],
    detail: ["Дождитесь остановки текущей операции.", "Waiting for the current operation to stop."],
  },
  running: {
    title: ["Игра запущена", "Game is running"],
    detail: ["Завершение закроет запущенный клиент Minecraft.", "Stopping will close the running Minecraft client."],
  },
  stopping: {
    title: ["Завершаем игру", "Stopping game"],
    detail: ["Ожидаем завершения Minecraft.", "Waiting for Minecraft to exit."],
  },
  failed: {
    title: ["Не удалось запустить игру", "Could not launch game"],
    detail: ["Подробности доступны в журнале запуска.", "Details are available in the launch log."],
  },
};

export const launchStageTitles: Partial<Record<LaunchPhase, Pair>> = {
  checkingAccess: ["Проверяем доступ", "Checking access"],
  syncingRuntime: ["Подготавливаем клиент", "Preparing client"],
  syncingModpack: ["Обновляем сборку", "Updating modpack"],
  refreshingSession: ["Подключаем аккаунт", "Connecting account"],
  preparingMinecraft: ["Подготавливаем игру", "Preparing game"],
  startingGame: ["Запускаем игру", "Launching game"],
};

const pick = (pair: Pair, language: Language) => (language === "ru" ? pair[0] : pair[1]);

export function actionLabel(state: LaunchPanelState, language: Language): string {
  const labels: Record<PanelAction, Pair> = {
    launch: state.id === "failed" ? ["Повторить запуск", "Try again"] : ["Играть", "Play"],
    account: state.id === "signedOut" ? ["Подключить аккаунт", "Connect account"] : ["Открыть аккаунт", "Open account"],
    pass: ["Проходка на сайте", "Pass on the website"],
    refreshAccount: ["Проверить доступ", "Check access"],
    refreshBuild: ["Проверить сборку", "Check modpack"],
    stop: ["Завершить игру", "Stop game"],
  };
  if (state.action !== null) return pick(labels[state.action], language);
  if (state.id === "working") return pick(["Запускаем игру", "Launching game"], language);
  if (state.id === "connecting") return pick(["Ожидаем подтверждения", "Waiting for approval"], language);
  return pick(["Подождите", "Please wait"], language);
}

function isCatalogueKey(text: string, language: Language): boolean {
  return (catalogue[language][text] ?? catalogue.ru[text] ?? catalogue.en[text]) !== undefined;
}

/** The progress record's message, with arguments that are catalogue keys translated first. */
export function progressMessage(progress: LaunchProgress, language: Language): string {
  const key = progress.messageKey ?? "";
  const args = (progress.messageArgs ?? []).map((arg) =>
    typeof arg === "string" && isCatalogueKey(arg, language) ? translateIn(language, arg) : arg,
  );
  return translateIn(language, key, ...args);
}

const megabyte = 1_048_576;
const numberFormats: Record<Language, Intl.NumberFormat> = {
  ru: new Intl.NumberFormat("ru", { maximumFractionDigits: 1 }),
  en: new Intl.NumberFormat("en", { maximumFractionDigits: 1 }),
};

/** Bytes as megabytes with at most one decimal, rounded half away from zero. */
export function megabytes(bytes: number, language: Language): string {
  const value = bytes / megabyte;
  const rounded = (Math.sign(value) * Math.round(Math.abs(value) * 10)) / 10;
  return numberFormats[language].format(rounded);
}

export function transferText(progress: LaunchProgress, language: Language): string {
  const unit = language === "ru" ? "МБ" : "MB";
  let text = `${megabytes(progress.transferredBytes ?? 0, language)} / ${megabytes(progress.totalBytes ?? 0, language)} ${unit}`;
  if (progress.bytesPerSecond !== null && progress.bytesPerSecond !== undefined) {
    text += ` · ${megabytes(progress.bytesPerSecond, language)} ${language === "ru" ? "МБ/с" : "MB/s"}`;
  }
  return text;
}

export interface PanelTextInputs {
  state: LaunchPanelState;
  progress: LaunchProgress;
  build: BuildStatus | null;
  deviceAuth: DeviceAuthPrompt | null;
  siteHost: string;
  language: Language;
}

/** Title and detail of the panel for its state. */
export function panelTexts({ state, progress, build, deviceAuth, siteHost, language }: PanelTextInputs): {
  title: string;
  detail: string;
} {
  const texts = launchStateTexts[state.id];
  const stageTitle = state.id === "working" ? launchStageTitles[progress.phase] : undefined;
  const title = pick(stageTitle ?? texts.title, language);
  let detail = pick(texts.detail, language).replace("{site}", siteHost);
  const hasMessage = hasText(progress.messageKey);
  if (state.id === "working" && hasMessage) detail = progressMessage(progress, language);
  if (state.id === "ready" && build) detail = `Minecraft ${build.minecraftVersion} · ${build.loader}`;
  if (
    state.id === "working" &&
    typeof progress.totalBytes === "number" &&
    progress.totalBytes > 0 &&
    progress.transferredBytes !== null &&
    progress.transferredBytes !== undefined
  ) {
    detail = transferText(progress, language);
  }
  if (state.id === "failed" && hasMessage) detail = progressMessage(progress, language);
  if (state.id === "connecting" && deviceAuth?.userCode) {
    detail = `${pick(["Код на сайте", "Code on the website"], language)}: ${deviceAuth.userCode}`;
  }
  return { title, detail };
}
