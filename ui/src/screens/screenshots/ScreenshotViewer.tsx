import { ChevronLeft, ChevronRight, Copy, Download, FolderOpen, Trash2, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { ScreenshotEntry } from "../../host/types";
import { useLocale, useTranslate } from "../../i18n/hooks";
import { Button, IconButton } from "../../kit";
import { ScreenshotThumb } from "./ScreenshotThumb";
import type { ShotActions } from "./ScreenshotTile";
import { formatShotSize, shotDayLabel, shotTimeLabel } from "./shots";

export function ScreenshotViewer({
  shot,
  position,
  total,
  copying = false,
  actions,
  onStep,
  onClose,
}: {
  shot: ScreenshotEntry;
  position: number;
  total: number;
  copying?: boolean;
  actions: ShotActions;
  onStep: (step: number) => void;
  onClose: () => void;
}) {
  const t = useTranslate();
  const [language] = useLocale();
  const [confirming, setConfirming] = useState(false);
  const panel = useRef<HTMLDivElement>(null);
  const latest = useRef({ onStep, onClose });
  latest.current = { onStep, onClose };

  useEffect(() => setConfirming(false), [shot.id]);
  useEffect(() => panel.current?.focus(), []);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") latest.current.onClose();
      else if (event.key === "ArrowLeft" || event.key === "ArrowRight") {
        event.preventDefault();
        latest.current.onStep(event.key === "ArrowLeft" ? -1 : 1);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const time = shotTimeLabel(shot.takenAt, language);
  const round =
    "absolute top-1/2 z-[1] grid size-11 -translate-y-1/2 place-items-center rounded-pill bg-black/60 text-ink-title backdrop-blur hover:bg-black/80";
  return (
    <div
      className="absolute inset-0 z-[60] flex bg-black/80 p-6"
      onClick={onClose}
      data-testid="screenshot-viewer"
    >
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={shot.name}
        tabIndex={-1}
        className="relative flex min-h-0 w-full flex-col gap-3 outline-none"
        onClick={(event) => event.stopPropagation()}
      >
        <div className="flex items-start justify-between gap-4">
          <div>
            <div className="text-ink-title">
              {shotDayLabel(shot.takenAt, language)}
              {shot.takenAt !== null && ` · ${time}`}
            </div>
            <div className="text-[11px] uppercase tracking-wider text-ink-muted">
              {t("ui.screenshots.position", position, total)} · {formatShotSize(shot, language)}
            </div>
          </div>
          <IconButton title={t("ui.screenshots.close")} aria-label={t("ui.screenshots.close")} onClick={onClose}>
            <X aria-hidden className="size-4" />
          </IconButton>
        </div>
        <div className="relative flex min-h-0 flex-1 items-center justify-center">
          <ScreenshotThumb key={shot.id} shot={shot} full className="max-h-full max-w-full object-contain" />
          {total > 1 && (
            <>
              <button
                type="button"
                title={t("ui.screenshots.previous")}
                aria-label={t("ui.screenshots.previous")}
                className={`${round} left-2`}
                onClick={() => onStep(-1)}
              >
                <ChevronLeft aria-hidden className="size-5" />
              </button>
              <button
                type="button"
                title={t("ui.screenshots.next")}
                aria-label={t("ui.screenshots.next")}
                className={`${round} right-2`}
                onClick={() => onStep(1)}
              >
                <ChevronRight aria-hidden className="size-5" />
              </button>
            </>
          )}
        </div>
        <div className="flex justify-center gap-2">
          {/* The spinner takes the copy icon's place, so the row does not move while the copy runs. */}
          <Button size="sm" variant="ghost" icon={Copy} loading={copying} onClick={() => actions.copy(shot)}>
            {t("ui.screenshots.action.copy")}
          </Button>
          <Button size="sm" variant="ghost" icon={Download} onClick={() => actions.save(shot)}>
            {t("ui.screenshots.action.save")}
          </Button>
          <Button size="sm" variant="ghost" icon={FolderOpen} onClick={() => actions.reveal(shot)}>
            {t("ui.screenshots.action.reveal")}
          </Button>
          {confirming ? (
            <>
              <Button size="sm" variant="danger" onClick={() => void actions.remove(shot)}>
                {t("ui.screenshots.action.delete_sure")}
              </Button>
              <Button size="sm" variant="ghost" onClick={() => setConfirming(false)}>
                {t("ui.screenshots.action.keep")}
              </Button>
            </>
          ) : (
            <Button size="sm" variant="ghost" icon={Trash2} onClick={() => setConfirming(true)}>
              {t("ui.screenshots.action.delete")}
            </Button>
          )}
        </div>
      </div>
    </div>
  );
}
