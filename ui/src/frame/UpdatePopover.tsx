import { Download, LoaderCircle, RotateCw } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useLauncherStore } from "../app/context";
import { useTranslate } from "../i18n/hooks";
import { Button, useEscapeKey } from "../kit";

export function UpdatePopover() {
  const t = useTranslate();
  const update = useLauncherStore((state) => state.launcherUpdate);
  const phase = useLauncherStore((state) => state.launcherUpdatePhase);
  const fraction = useLauncherStore((state) => state.launcherUpdateFraction);
  const install = useLauncherStore((state) => state.installLauncherUpdate);
  const [open, setOpen] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  const popover = useRef<HTMLDivElement>(null);

  useEscapeKey(() => setOpen(false), open);
  useEffect(() => {
    if (!open) return;
    const onPointerDown = (event: PointerEvent) => {
      const target = event.target as Node;
      if (trigger.current?.contains(target) || popover.current?.contains(target)) return;
      setOpen(false);
    };
    window.addEventListener("pointerdown", onPointerDown);
    return () => window.removeEventListener("pointerdown", onPointerDown);
  }, [open]);

  if (update === null || phase === null) return null;
  const busy = phase === "downloading" || phase === "verifying" || phase === "restarting";
  const Icon = busy ? LoaderCircle : phase === "failed" ? RotateCw : Download;
  const percent = fraction === null ? null : Math.round(fraction * 100);
  const action =
    phase === "downloading"
      ? percent === null
        ? t("ui.launcher_update.downloading")
        : t("ui.launcher_update.downloading_percent", percent)
      : phase === "verifying"
        ? t("ui.launcher_update.verifying")
        : phase === "restarting"
          ? t("ui.launcher_update.restarting")
          : phase === "failed"
            ? t("ui.launcher_update.retry")
            : t("ui.launcher_update.install");
  const title = t("ui.launcher_update.title", update.version);
  const iconClass = `size-4 ${busy ? "animate-spin" : ""}`;

  return (
    <div className="relative">
      <button
        ref={trigger}
        type="button"
        title={title}
        aria-label={title}
        aria-expanded={open}
        onClick={() => setOpen(!open)}
        className="grid size-9 place-items-center rounded-control border border-accent/40 bg-accent/15 text-accent-light hover:bg-accent/25"
      >
        <Icon aria-hidden className={iconClass} />
      </button>
      {open && (
        <div
          ref={popover}
          className="glass absolute right-0 top-full z-40 mt-2 flex w-[360px] max-w-[calc(100vw-2rem)] animate-page-in flex-col gap-3 rounded-panel p-4 shadow-panel"
        >
          <div className="font-display text-lg font-semibold text-ink-title">{title}</div>
          <p className="text-[13px] text-ink-body">{t("ui.launcher_update.description")}</p>
          {update.notes && (
            <pre data-selectable className="max-h-40 overflow-auto whitespace-pre-wrap font-body text-xs text-ink-muted">
              {update.notes}
            </pre>
          )}
          {phase === "downloading" && percent !== null && (
            <div
              role="progressbar"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={percent}
              className="h-1 overflow-hidden rounded-pill bg-white/10"
            >
              <div className="h-full bg-accent transition-[width]" style={{ width: `${percent}%` }} />
            </div>
          )}
          <Button variant="primary" className="w-full" disabled={busy} onClick={() => void install()}>
            <Icon aria-hidden className={iconClass} />
            {action}
          </Button>
        </div>
      )}
    </div>
  );
}
