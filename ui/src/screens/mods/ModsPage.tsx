import { Package } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useBridge, useLauncherApp, useLauncherStore } from "../../app/context";
import type { OptionalMod } from "../../host/types";
import { useTranslate } from "../../i18n/hooks";
import { EmptyState, Panel, SectionHeading, SkeletonRows, Switch } from "../../kit";
import { createAnswerGate } from "../../store/answerGate";

interface PendingSwitch {
  ticket: number;
  id: string;
  enabled: boolean;
}

/** The answer's list with the switches of calls started after it laid over, so no answer undoes a newer flip. */
export function overlayPending(list: OptionalMod[], pending: readonly PendingSwitch[], after: number): OptionalMod[] {
  const newer = pending.filter((entry) => entry.ticket > after);
  if (newer.length === 0) return list;
  return list.map((mod) => {
    const last = newer.filter((entry) => entry.id === mod.id).at(-1);
    return last ? { ...mod, enabled: last.enabled } : mod;
  });
}

/** The mod's icon, or the package icon when it has none or it will not load. */
function ModIcon({ url }: { url: string | null }) {
  const [failed, setFailed] = useState<string | null>(null);
  return (
    <div className="grid size-12 flex-none place-items-center overflow-hidden rounded-control bg-black/30">
      {url && failed !== url ? (
        <img src={url} alt="" loading="lazy" className="size-full object-cover" onError={() => setFailed(url)} />
      ) : (
        <Package aria-hidden className="size-5 text-ink-muted" data-icon="fallback" />
      )}
    </div>
  );
}

export function ModsPage() {
  const { invokeCommand } = useBridge();
  const { translate } = useLauncherApp().locale;
  const t = useTranslate();
  const toast = useLauncherStore((state) => state.toast);
  const [mods, setMods] = useState<OptionalMod[] | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const gate = useRef(createAnswerGate());
  const pending = useRef<PendingSwitch[]>([]);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    invokeCommand("mods_list").then(
      (list) => mounted.current && setMods(list),
      (error) => {
        if (!mounted.current) return;
        setMods([]);
        setUnavailable(true);
        toast(translate("ui.mods.feedback.failed_load", String(error)), "danger");
      },
    );
    return () => {
      mounted.current = false;
    };
  }, [toast]);

  const flip = async (mod: OptionalMod) => {
    const enabled = !mod.enabled;
    const previous = mod.enabled;
    const ticket = gate.current.begin();
    pending.current.push({ ticket, id: mod.id, enabled });
    setMods((list) => list?.map((row) => (row.id === mod.id ? { ...row, enabled } : row)) ?? list);
    try {
      const list = await invokeCommand("mods_set_enabled", { id: mod.id, enabled });
      pending.current = pending.current.filter((entry) => entry.ticket !== ticket);
      if (!mounted.current) return;
      if (gate.current.accept(ticket)) setMods(overlayPending(list, pending.current, ticket));
      toast(translate(enabled ? "ui.mods.feedback.enabled" : "ui.mods.feedback.disabled", mod.name), "success");
    } catch (error) {
      pending.current = pending.current.filter((entry) => entry.ticket !== ticket);
      if (!mounted.current) return;
      // Only this row goes back, and only while no newer switch of it is under way.
      if (!pending.current.some((entry) => entry.id === mod.id)) {
        setMods((list) => list?.map((row) => (row.id === mod.id ? { ...row, enabled: previous } : row)) ?? list);
      }
      toast(translate("ui.mods.feedback.failed_update", mod.name, String(error)), "danger");
    }
  };

  if (mods === null) {
    return (
      <div className="mx-auto flex h-full min-h-0 w-full max-w-[48rem] flex-col gap-4 overflow-hidden">
        <SectionHeading title={t("ui.page.mods")} />
        <p className="text-sm text-ink-muted">{t("ui.mods.loading")}</p>
        <SkeletonRows rows={5} />
      </div>
    );
  }

  const enabledCount = mods.filter((mod) => mod.enabled).length;
  return (
    <div className="mx-auto flex h-full min-h-0 w-full max-w-[48rem] flex-col gap-4">
      <SectionHeading title={t("ui.mods.optional_title")} hint={t("ui.mods.summary", enabledCount, mods.length)} />
      <p className="text-sm text-ink-body">{t("ui.mods.description")}</p>
      {unavailable ? (
        <div className="flex flex-1 items-center justify-center">
          <EmptyState title={t("ui.mods.unavailable")} hint={t("ui.mods.unavailable_detail")} />
        </div>
      ) : mods.length === 0 ? (
        <div className="flex flex-1 items-center justify-center">
          <EmptyState title={t("ui.mods.empty")} />
        </div>
      ) : (
        <div className="-mr-3 flex min-h-0 flex-1 flex-col gap-2.5 overflow-y-auto pr-3">
          {mods.map((mod) => (
            <Panel key={mod.id} padded={false} className="flex flex-none items-center gap-4 p-3" data-mod={mod.id}>
              <ModIcon url={mod.iconUrl} />
              <div className="min-w-0 flex-1">
                <div className="flex min-w-0 items-baseline gap-2">
                  <span className="min-w-0 truncate text-ink-title">{mod.name}</span>
                  {mod.version && (
                    <span className="min-w-0 max-w-[40%] flex-none truncate text-xs text-ink-muted" title={mod.version}>
                      {mod.version}
                    </span>
                  )}
                </div>
                <p className="line-clamp-2 text-[13px] text-ink-muted">
                  {mod.description === null ? t("ui.mods.default_description") : mod.description}
                </p>
              </div>
              <Switch checked={mod.enabled} label={mod.name} onChange={() => void flip(mod)} />
            </Panel>
          ))}
        </div>
      )}
    </div>
  );
}
