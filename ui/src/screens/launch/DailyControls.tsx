import {
  ArrowRight,
  ArrowUpRight,
  Check,
  LoaderCircle,
  Play,
  RotateCw,
  ShieldAlert,
  Square,
  User,
  type LucideIcon,
} from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useLauncherApp, useLauncherStore } from "../../app/context";
import { deployment, siteUrl } from "../../host/config";
import { hostOf } from "../../i18n/catalogue";
import { useInline, useLocale } from "../../i18n/hooks";
import { isInteractiveTarget } from "../../kit";
import {
  actionLabel,
  launchPanelState,
  panelTexts,
  type LaunchPanelState,
  type PanelAction,
  type PendingAction,
} from "./panelState";

/** The panel's stepped animations: they share one beat (see launch.css). */
const beatAnimations = new Set(["daily-spin", "daily-progress-sweep"]);

/**
 * Starts the panel's stepped animations at one moment, so they step together: one rendering update per step for all
 * of them, instead of one per animation when each started when its element came.
 */
function stepTogether(root: Element | null): () => void {
  if (!root || typeof root.getAnimations !== "function") return () => {};
  const stepped = root
    .getAnimations({ subtree: true })
    .filter((animation) => "animationName" in animation && beatAnimations.has(String(animation.animationName)));
  let current = true;
  Promise.all(stepped.map((animation) => animation.ready)).then(
    () => {
      // The earliest start: the spinners already turning keep their place and the newcomer joins them.
      const starts = stepped.flatMap((animation) => (animation.startTime === null ? [] : [Number(animation.startTime)]));
      if (!current || starts.length === 0) return;
      const first = Math.min(...starts);
      for (const animation of stepped) animation.startTime = first;
    },
    () => {},
  );
  return () => {
    current = false;
  };
}

function actionIcon(state: LaunchPanelState): LucideIcon {
  switch (state.action) {
    case "stop":
      return Square;
    case "account":
      return User;
    case "launch":
      return state.id === "failed" ? RotateCw : Play;
    case "pass":
    case "refreshAccount":
    case "refreshBuild":
      return ArrowRight;
    default:
      return LoaderCircle;
  }
}

function StateIcon({ state }: { state: LaunchPanelState }) {
  const common = { "aria-hidden": true, size: 16, strokeWidth: 2 } as const;
  if (state.id === "ready") return <Check {...common} className="daily-state-icon" />;
  if (state.action === null) return <LoaderCircle {...common} className="daily-state-icon is-spinning" />;
  if (state.tone === "warning" || state.tone === "danger") return <ShieldAlert {...common} className="daily-state-icon" />;
  return null;
}

/** Whether an Enter press may run the primary action: nothing else claimed it and no control or dialog has it. */
function enterMayLaunch(event: KeyboardEvent): boolean {
  if (event.defaultPrevented || event.key !== "Enter" || event.repeat) return false;
  if (event.ctrlKey || event.metaKey || event.altKey) return false;
  if (isInteractiveTarget(event.target)) return false;
  return document.querySelector("dialog[open], [role=dialog]") === null;
}

export function DailyControls({ onOpenChangelog, onOpenBuild }: { onOpenChangelog: () => void; onOpenBuild: () => void }) {
  const { bridge, store: storeApi } = useLauncherApp();
  const inline = useInline();
  const [language] = useLocale();
  const initialized = useLauncherStore((s) => s.initialized);
  const accountFailed = useLauncherStore((s) => s.accountLoadFailed);
  const account = useLauncherStore((s) => s.account);
  const build = useLauncherStore((s) => s.build);
  const progress = useLauncherStore((s) => s.progress);
  const deviceAuth = useLauncherStore((s) => s.deviceAuth);
  const [pending, setPending] = useState<PendingAction>(null);
  const busy = useRef(false);

  const state = launchPanelState({ initialized, accountFailed, account, build, progress, deviceAuth, pending });
  const { title, detail } = panelTexts({ state, progress, build, deviceAuth, siteHost: hostOf(deployment.siteBaseUrl), language });

  async function perform(action: PanelAction): Promise<void> {
    const store = storeApi.getState();
    switch (action) {
      case "account":
        // A screen's own page switch goes without the page animation.
        store.setPage("accounts");
        return;
      case "pass":
        return bridge.openExternal(siteUrl("/account/pass"));
      case "launch":
        return store.startLaunch();
      case "stop":
        return store.stopGame();
      case "refreshAccount":
        setPending("refreshAccount");
        return store.refreshAccount();
      case "refreshBuild":
        setPending("refreshBuild");
        return store.refreshBuild();
    }
  }

  async function run(action: PanelAction | null): Promise<void> {
    if (action === null || busy.current) return;
    busy.current = true;
    try {
      await perform(action);
    } catch {
      storeApi
        .getState()
        .toast(inline("Не удалось выполнить действие. Попробуйте ещё раз.", "Could not complete the action. Try again."), "danger");
    } finally {
      busy.current = false;
      setPending(null);
    }
  }

  const latest = useRef({ state, run });
  latest.current = { state, run };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!enterMayLaunch(event) || latest.current.state.action !== "launch") return;
      event.preventDefault();
      void latest.current.run("launch");
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const cancel = async () => {
    try {
      await storeApi.getState().cancelLaunch();
    } catch {
      storeApi.getState().toast(inline("Не удалось отменить запуск", "Could not cancel launch"), "danger");
    }
  };

  const Icon = actionIcon(state);
  const fillIcon = state.action === "launch" && state.id !== "failed";
  const indeterminate = state.fraction === null;
  const panel = useRef<HTMLDivElement>(null);
  const sweeping = state.id === "working" && indeterminate;
  const spinning = state.action === null;
  useLayoutEffect(() => (sweeping && spinning ? stepTogether(panel.current) : undefined), [sweeping, spinning]);
  let secondary: { label: string; onClick: () => void } | null = null;
  if (state.cancel) secondary = { label: inline("Отмена", "Cancel"), onClick: () => void cancel() };
  else if (state.logs) secondary = { label: inline("Открыть лог", "Open log"), onClick: () => storeApi.getState().toggleLogs() };
  else if (state.id === "connecting") secondary = { label: inline("Открыть аккаунт", "Open account"), onClick: () => storeApi.getState().setPage("accounts") };

  return (
    <div ref={panel} className="daily-controls" data-state={state.id} data-tone={state.tone}>
      <button
        type="button"
        className="daily-primary-action"
        data-action={state.action ?? "wait"}
        disabled={state.action === null}
        onClick={() => void run(state.action)}
      >
        <Icon
          aria-hidden
          size={21}
          strokeWidth={1.8}
          className={`daily-primary-icon${state.action === null ? " is-spinning" : ""}`}
          fill={fillIcon ? "currentColor" : "none"}
        />
        <span>{actionLabel(state, language)}</span>
      </button>
      <div className="daily-state-slot">
        <h2 className="daily-state-title" role={state.id === "failed" ? "alert" : "status"}>
          <StateIcon state={state} />
          <span>{title}</span>
        </h2>
        {detail !== "" && (
          <p className="daily-state-detail" data-selectable tabIndex={state.id === "failed" ? 0 : undefined}>
            {detail}
          </p>
        )}
        {state.id === "working" && (
          <div
            className="daily-progress"
            role="progressbar"
            aria-label={inline("Текущий этап запуска", "Current launch stage")}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={indeterminate ? undefined : Math.round((state.fraction as number) * 100)}
            data-indeterminate={indeterminate}
          >
            <span className="daily-progress-fill" style={indeterminate ? undefined : { width: `${(state.fraction as number) * 100}%` }} />
          </div>
        )}
      </div>
      <div className="daily-control-footer">
        {build ? (
          <button
            type="button"
            className="daily-build-link"
            onClick={state.changelog ? onOpenChangelog : onOpenBuild}
          >
            <span>{build.version ? `${inline("Сборка ", "Modpack ")}${build.version}` : inline("Сведения о сборке", "Modpack information")}</span>
            {state.changelog && (
              <span className="daily-build-changes">
                {inline("Изменения", "Changelog")}
                <ArrowUpRight aria-hidden size={13} strokeWidth={2} />
              </span>
            )}
          </button>
        ) : (
          <span className="daily-build-placeholder" />
        )}
        {secondary && (
          <button type="button" className="daily-secondary-action" onClick={secondary.onClick}>
            {secondary.label}
          </button>
        )}
      </div>
    </div>
  );
}
