import { Camera, FolderOpen, RefreshCw } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useLauncherApp, useLauncherStore } from "../../app/context";
import type { Bridge } from "../../host/bridge";
import type { ScreenshotEntry } from "../../host/types";
import { useLocale, useTranslate } from "../../i18n/hooks";
import { Button, EmptyState, SectionHeading, ShimmerBlock } from "../../kit";
import { createAnswerGate } from "../../store/answerGate";
import { ScreenshotTile, type ShotActions } from "./ScreenshotTile";
import { ScreenshotViewer } from "./ScreenshotViewer";
import { copyScreenshot, firstShotsOfDays, groupShotsByDay, screenshotExtension, shotDayLabel, steppedIndex } from "./shots";

export const screenshotPollMs = 5000;
// Tiles are rendered a batch at a time as the end of the list comes near the view.
export const tileBatch = 60;

async function saveScreenshotAs(bridge: Bridge, filterName: string, shot: ScreenshotEntry): Promise<string | null> {
  if (!bridge.hosted) {
    const link = document.createElement("a");
    link.href = shot.path;
    link.download = shot.id;
    link.click();
    return shot.id;
  }
  const target = await bridge.showSaveDialog({
    defaultPath: shot.id,
    filters: [{ name: filterName, extensions: [screenshotExtension(shot.id)] }],
  });
  if (target === null) return null;
  await bridge.invokeCommand("screenshots_save_as", { id: shot.id, target });
  return target;
}

export function ScreenshotsPage() {
  const { bridge, locale } = useLauncherApp();
  const { invokeCommand } = bridge;
  const { translate } = locale;
  const t = useTranslate();
  const [language] = useLocale();
  const toast = useLauncherStore((state) => state.toast);
  const running = useLauncherStore((state) => state.progress.phase === "running");
  const [shots, setShots] = useState<ScreenshotEntry[] | null>(null);
  const [viewerId, setViewerId] = useState<string | null>(null);
  const [confirmingId, setConfirmingId] = useState<string | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  // The shots being copied: their copy buttons are busy until the clipboard has the picture.
  const [copying, setCopying] = useState<ReadonlySet<string>>(() => new Set());
  const copyingNow = useRef(new Set<string>());
  const gate = useRef(createAnswerGate());
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // Loads from the timer, the button and a deletion overlap; an answer older than one already shown is dropped.
  const load = useCallback(async () => {
    const ticket = gate.current.begin();
    try {
      const list = await invokeCommand("screenshots_list");
      if (mounted.current && gate.current.accept(ticket)) setShots(list);
    } catch (error) {
      if (mounted.current && gate.current.accept(ticket)) {
        setShots([]);
        toast(translate("ui.screenshots.failed", String(error)), "danger");
      }
    }
  }, [toast]);

  // On mount and whenever the game starts or stops; every 5 s while it runs.
  useEffect(() => {
    void load();
    if (!running) return;
    const timer = setInterval(() => void load(), screenshotPollMs);
    return () => clearInterval(timer);
  }, [running, load]);

  const refresh = async () => {
    setRefreshing(true);
    await load();
    if (mounted.current) setRefreshing(false);
  };

  const actions: ShotActions = useMemo(
    () => ({
      copy(shot) {
        if (copyingNow.current.has(shot.id)) return;
        copyingNow.current.add(shot.id);
        setCopying(new Set(copyingNow.current));
        const done = () => {
          copyingNow.current.delete(shot.id);
          if (mounted.current) setCopying(new Set(copyingNow.current));
        };
        copyScreenshot(bridge, shot).finally(done).then(
          (outcome) =>
            toast(
              translate(outcome === "image" ? "ui.screenshots.feedback.copied" : "ui.screenshots.feedback.copied_path"),
              "success",
            ),
          (error) => toast(translate("ui.screenshots.feedback.copy_failed", String(error)), "danger"),
        );
      },
      save(shot) {
        saveScreenshotAs(bridge, translate("ui.screenshots.save.filter"), shot).then(
          (target) => target !== null && toast(translate("ui.screenshots.feedback.saved", target), "success"),
          (error) => toast(translate("ui.screenshots.feedback.save_failed", String(error)), "danger"),
        );
      },
      reveal(shot) {
        invokeCommand("screenshots_reveal", { id: shot.id }).catch((error) =>
          toast(translate("ui.screenshots.feedback.reveal_failed", String(error)), "danger"),
        );
      },
      async remove(shot) {
        const ticket = gate.current.begin();
        try {
          const list = await invokeCommand("screenshots_delete", { id: shot.id });
          if (!mounted.current) return true;
          if (gate.current.accept(ticket)) setShots(list);
          setConfirmingId((current) => (current === shot.id ? null : current));
          setViewerId((current) => (current === shot.id ? null : current));
          toast(translate("ui.screenshots.feedback.deleted"), "info");
          return true;
        } catch (error) {
          toast(translate("ui.screenshots.feedback.delete_failed", String(error)), "danger");
          return false;
        }
      },
    }),
    [toast],
  );

  const openFolder = () =>
    invokeCommand("open_folder", { folder: "screenshots" }).catch((error) =>
      toast(translate("ui.settings.folders.failed", String(error)), "danger"),
    );

  const days = useMemo(
    () => (shots ? groupShotsByDay(shots, (shot) => shotDayLabel(shot.takenAt, language)) : []),
    [shots, language],
  );
  const [tileLimit, setTileLimit] = useState(tileBatch);
  const list = useRef<HTMLDivElement>(null);
  const listEnd = useRef<HTMLDivElement>(null);
  const shotCount = shots?.length ?? 0;
  const everyTile = typeof IntersectionObserver === "undefined";
  useEffect(() => {
    const end = listEnd.current;
    if (everyTile || !end || tileLimit >= shotCount) return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((entry) => entry.isIntersecting)) setTileLimit((limit) => limit + tileBatch);
      },
      { root: list.current, rootMargin: "800px 0px" },
    );
    observer.observe(end);
    return () => observer.disconnect();
  }, [everyTile, tileLimit, shotCount]);
  const shownDays = useMemo(
    () => (everyTile ? days : firstShotsOfDays(days, tileLimit)),
    [everyTile, days, tileLimit],
  );

  const viewerIndex = shots && viewerId !== null ? shots.findIndex((shot) => shot.id === viewerId) : -1;
  // Under the open viewer the page is drawn blurred (see .under-viewer).
  const underViewer = viewerIndex >= 0 ? "under-viewer" : "";
  const step = (delta: number) => {
    if (!shots) return;
    const next = steppedIndex(shots, viewerId, delta);
    if (next !== null) setViewerId(shots[next].id);
  };

  return (
    // Not positioned: the viewer covers the whole page area, not just this column.
    <div className="flex h-full min-h-0 flex-col gap-4">
      <div className={`flex items-center gap-2 ${underViewer}`}>
        <div className="flex-1">
          <SectionHeading
            title={t("ui.page.screenshots")}
            hint={shots && shots.length > 0 ? t("ui.screenshots.count", shots.length) : undefined}
          />
        </div>
        <Button size="sm" variant="ghost" icon={RefreshCw} loading={refreshing} onClick={() => void refresh()}>
          {t("ui.screenshots.refresh")}
        </Button>
        <Button size="sm" onClick={() => void openFolder()}>
          <FolderOpen aria-hidden className="size-3.5" />
          {t("ui.screenshots.folder")}
        </Button>
      </div>

      {shots === null ? (
        <div className="flex min-h-0 flex-1 flex-col gap-3 overflow-hidden">
          <div className="flex items-center gap-2 text-[11px] uppercase tracking-wider text-ink-muted">
            <Camera aria-hidden className="size-3.5" />
            {t("ui.screenshots.loading")}
          </div>
          <div className="grid grid-cols-[repeat(auto-fill,minmax(212px,1fr))] gap-3 2xl:grid-cols-[repeat(auto-fill,minmax(268px,1fr))]">
            {Array.from({ length: 12 }, (_, index) => (
              <ShimmerBlock key={index} className="aspect-video rounded-panel" />
            ))}
          </div>
        </div>
      ) : shots.length === 0 ? (
        <div className="flex flex-1 items-center justify-center">
          <EmptyState title={t("ui.screenshots.empty")} hint={t("ui.screenshots.empty_hint")} />
        </div>
      ) : (
        <div ref={list} className={`-mr-4 min-h-0 flex-1 overflow-y-auto pr-4 ${underViewer}`}>
          {shownDays.map((group, index) => (
            <section key={`${group.day}-${index}`} className="mb-5">
              <h3 className="mb-2 text-[11px] font-semibold uppercase tracking-wider text-ink-body">
                {group.day} <span className="font-normal text-ink-muted">{days[index].shots.length}</span>
              </h3>
              <div className="grid grid-cols-[repeat(auto-fill,minmax(212px,1fr))] gap-3 2xl:grid-cols-[repeat(auto-fill,minmax(268px,1fr))]">
                {group.shots.map((shot) => (
                  <ScreenshotTile
                    key={shot.id}
                    shot={shot}
                    confirming={confirmingId === shot.id}
                    copying={copying.has(shot.id)}
                    onOpen={() => setViewerId(shot.id)}
                    onAskDelete={() => setConfirmingId(shot.id)}
                    onKeep={() => setConfirmingId(null)}
                    actions={actions}
                  />
                ))}
              </div>
            </section>
          ))}
          {!everyTile && tileLimit < shotCount && <div ref={listEnd} aria-hidden className="h-px" />}
        </div>
      )}

      {shots && viewerIndex >= 0 && (
        <ScreenshotViewer
          shot={shots[viewerIndex]}
          position={viewerIndex + 1}
          total={shots.length}
          copying={copying.has(shots[viewerIndex].id)}
          actions={actions}
          onStep={step}
          onClose={() => setViewerId(null)}
        />
      )}
    </div>
  );
}
