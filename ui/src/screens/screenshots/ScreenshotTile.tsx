import { Copy, Download, LoaderCircle, Trash2 } from "lucide-react";
import type { ScreenshotEntry } from "../../host/types";
import { useLocale, useTranslate } from "../../i18n/hooks";
import { Button } from "../../kit";
import { ScreenshotThumb } from "./ScreenshotThumb";
import { formatShotSize, shotTimeLabel } from "./shots";

export interface ShotActions {
  copy(shot: ScreenshotEntry): void;
  save(shot: ScreenshotEntry): void;
  reveal(shot: ScreenshotEntry): void;
  remove(shot: ScreenshotEntry): Promise<boolean>;
}

export function ScreenshotTile({
  shot,
  confirming,
  copying = false,
  onOpen,
  onAskDelete,
  onKeep,
  actions,
}: {
  shot: ScreenshotEntry;
  confirming: boolean;
  copying?: boolean;
  onOpen: () => void;
  onAskDelete: () => void;
  onKeep: () => void;
  actions: ShotActions;
}) {
  const t = useTranslate();
  const [language] = useLocale();
  const dimensions = shot.width && shot.height ? `${shot.width}×${shot.height}` : formatShotSize(shot, language);
  const action =
    "grid size-7 place-items-center rounded-control bg-black/60 text-ink-body backdrop-blur transition-colors hover:text-ink-title";
  return (
    <div
      data-shot={shot.id}
      className="group relative aspect-video overflow-hidden rounded-panel border border-white/10 bg-black/40"
    >
      <ScreenshotThumb
        shot={shot}
        className="absolute inset-0 size-full object-cover transition-transform duration-500 group-hover:scale-[1.04]"
      />
      <button
        type="button"
        title={t("ui.screenshots.open")}
        aria-label={`${t("ui.screenshots.open")}: ${shot.name}`}
        className="absolute inset-0 z-[1]"
        onClick={onOpen}
      />
      <div className="pointer-events-none absolute inset-x-0 bottom-0 z-[2] flex items-end justify-between bg-gradient-to-t from-black/80 to-transparent px-2.5 pb-1.5 pt-6 text-[11px] text-ink-body">
        <span>{shotTimeLabel(shot.takenAt, language)}</span>
        <span>{dimensions}</span>
      </div>
      <div
        className={`absolute right-1.5 top-1.5 z-[2] flex gap-1 transition-opacity group-focus-within:opacity-100 group-hover:opacity-100 ${copying ? "opacity-100" : "opacity-0"}`}
      >
        <button
          type="button"
          title={t("ui.screenshots.action.copy")}
          className={`${action} disabled:cursor-progress`}
          disabled={copying}
          aria-busy={copying || undefined}
          onClick={() => actions.copy(shot)}
        >
          {copying ? <LoaderCircle aria-hidden className="size-3.5 animate-spin" /> : <Copy aria-hidden className="size-3.5" />}
        </button>
        <button type="button" title={t("ui.screenshots.action.save")} className={action} onClick={() => actions.save(shot)}>
          <Download aria-hidden className="size-3.5" />
        </button>
        <button
          type="button"
          title={t("ui.screenshots.action.delete")}
          className={`${action} hover:!text-danger-soft hover:bg-danger-surface`}
          onClick={onAskDelete}
        >
          <Trash2 aria-hidden className="size-3.5" />
        </button>
      </div>
      {confirming && (
        <div className="absolute inset-0 z-[3] flex flex-col items-center justify-center gap-2.5 bg-black/75 p-3 text-center backdrop-blur-sm">
          <span className="text-[13px] text-ink-title">{t("ui.screenshots.delete_question")}</span>
          <div className="flex gap-2">
            <Button size="sm" variant="danger" onClick={() => void actions.remove(shot)}>
              {t("ui.screenshots.action.delete_sure")}
            </Button>
            <Button size="sm" variant="ghost" onClick={onKeep}>
              {t("ui.screenshots.action.keep")}
            </Button>
          </div>
        </div>
      )}
    </div>
  );
}
