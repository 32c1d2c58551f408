import { Search, Trash2, Upload } from "lucide-react";
import { useEffect, useRef, useState, type DragEvent, type KeyboardEvent } from "react";
import { useBridge, useLauncherApp, useLauncherStore } from "../../app/context";
import type { SkinEntry } from "../../host/types";
import { useLocale, useTranslate } from "../../i18n/hooks";
import { Button, EmptyState, Panel, SectionHeading, ShimmerBlock, SkeletonRows, TextField, useEscapeKey } from "../../kit";
import { FlatSkinFigure } from "./FlatSkinFigure";
import { readSkinFile, SkinFileError } from "./skinFile";
import { SkinPreview3D } from "./SkinPreview3D";

export function skinDisplayName(skin: SkinEntry, translate: (key: string) => string): string {
  return skin.nameKey ? translate(skin.nameKey) : skin.name;
}

/** The equipped entry, else the first, else nothing. */
export function defaultSelection(list: readonly SkinEntry[]): string | null {
  return (list.find((skin) => skin.equipped) ?? list[0])?.id ?? null;
}

export function gridScale(width: number): number {
  return width >= 1536 ? 5 : width >= 1280 ? 4 : 3;
}

function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return width;
}

export function SkinGrid({
  skins,
  selectedId,
  onSelect,
}: {
  skins: readonly SkinEntry[];
  selectedId: string | null;
  onSelect: (id: string) => void;
}) {
  const { translate } = useLauncherApp().locale;
  const scale = gridScale(useWindowWidth());
  return (
    <div className="grid grid-cols-[repeat(auto-fill,minmax(104px,1fr))] gap-2.5 xl:grid-cols-[repeat(auto-fill,minmax(132px,1fr))] 2xl:grid-cols-[repeat(auto-fill,minmax(160px,1fr))]">
      {skins.map((skin) => {
        const name = skinDisplayName(skin, translate);
        const selected = skin.id === selectedId;
        return (
          <button
            key={skin.id}
            type="button"
            title={name}
            aria-pressed={selected}
            data-skin={skin.id}
            onClick={() => onSelect(skin.id)}
            className={`group relative flex flex-col items-center gap-2 rounded-panel border px-2 pb-2 pt-3 transition-colors ${
              selected ? "border-accent/70 bg-accent/10" : "border-white/8 bg-white/[0.02] hover:border-white/16"
            }`}
          >
            {skin.equipped && (
              <span
                aria-hidden
                className="absolute left-2 top-2 size-2 rounded-pill bg-success shadow-[0_0_8px_rgb(74_222_128/0.8)]"
              />
            )}
            <div className="drop-shadow-[0_8px_12px_rgb(0_0_0/0.45)] transition-transform group-hover:scale-105">
              <FlatSkinFigure textureUrl={skin.textureUrl} model={skin.model} scale={scale} />
            </div>
            <span className="w-full truncate text-center text-xs text-ink-body">{name}</span>
          </button>
        );
      })}
    </div>
  );
}

/** A modal yes/no question: Esc answers no, the focus starts on the safe answer and stays inside. */
function ConfirmDialog({ text, onAnswer }: { text: string; onAnswer: (yes: boolean) => void }) {
  const t = useTranslate();
  const dialog = useRef<HTMLDivElement>(null);
  const keep = useRef<HTMLButtonElement>(null);
  useEscapeKey(() => onAnswer(false));
  useEffect(() => keep.current?.focus(), []);
  const trapTab = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "Tab") return;
    const buttons = [...(dialog.current?.querySelectorAll<HTMLButtonElement>("button:not(:disabled)") ?? [])];
    if (buttons.length === 0) return;
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const next = (at + (event.shiftKey ? -1 : 1) + buttons.length) % buttons.length;
    event.preventDefault();
    buttons[at === -1 ? 0 : next].focus();
  };
  return (
    <div className="absolute inset-0 z-[60] grid place-items-center bg-black/70 backdrop-blur-sm">
      <div
        ref={dialog}
        role="alertdialog"
        aria-modal="true"
        aria-label={text}
        className="glass flex max-w-sm flex-col gap-4 rounded-panel p-5"
        onKeyDown={trapTab}
      >
        <p className="break-words text-ink-title">{text}</p>
        <div className="flex justify-end gap-2">
          <Button ref={keep} variant="ghost" onClick={() => onAnswer(false)}>
            {t("ui.screenshots.action.keep")}
          </Button>
          <Button variant="danger" onClick={() => onAnswer(true)}>
            {t("ui.screenshots.action.delete_sure")}
          </Button>
        </div>
      </div>
    </div>
  );
}

export function WardrobePage() {
  const { invokeCommand } = useBridge();
  const { translate } = useLauncherApp().locale;
  const t = useTranslate();
  useLocale();
  const account = useLauncherStore((state) => state.account);
  const toast = useLauncherStore((state) => state.toast);
  const setPage = useLauncherStore((state) => state.setPage);
  const discordId = account?.discordId ?? null;
  const [skins, setSkins] = useState<SkinEntry[] | null>(null);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [equipping, setEquipping] = useState(false);
  const [importing, setImporting] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [dragOver, setDragOver] = useState(false);
  const [filter, setFilter] = useState("");
  const [question, setQuestion] = useState<{ text: string; answer: (yes: boolean) => void } | null>(null);
  const chooser = useRef<HTMLInputElement>(null);
  const busy = useRef({ importing: false, deleting: false, equipping: false });
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (discordId === null) {
      setSkins(null);
      setSelectedId(null);
      return;
    }
    let current = true;
    invokeCommand("skins_list").then(
      (list) => {
        if (!current) return;
        setSkins(list);
        setSelectedId(defaultSelection(list));
      },
      (error) => {
        if (!current) return;
        setSkins([]);
        setSelectedId(null);
        toast(translate("ui.wardrobe.status.sync_failed", String(error)), "danger");
      },
    );
    return () => {
      current = false;
    };
  }, [discordId, toast]);

  if (!account) {
    return (
      <div className="mx-auto flex h-full w-full max-w-md flex-col items-center justify-center gap-4">
        <EmptyState title={t("ui.wardrobe.status.select_account")} hint={t("ui.hero.wardrobe.subtitle")} />
        <Button variant="primary" onClick={() => setPage("accounts")}>
          {t("ui.accounts.sign_in")}
        </Button>
      </div>
    );
  }

  if (skins === null) {
    return (
      <div className="grid h-full grid-cols-[320px_1fr] grid-rows-[minmax(0,1fr)] gap-5 xl:gap-6 2xl:grid-cols-[400px_1fr]">
        <ShimmerBlock className="h-full rounded-panel" />
        <SkeletonRows rows={2} height={136} />
      </div>
    );
  }

  const selected = skins.find((skin) => skin.id === selectedId) ?? null;
  const needle = filter.trim().toLocaleLowerCase();
  const passing = skins.filter((skin) => skinDisplayName(skin, translate).toLocaleLowerCase().includes(needle));
  const presets = passing.filter((skin) => skin.source === "preset");
  const uploaded = passing.filter((skin) => skin.source === "account");

  const equip = async () => {
    if (!selected || busy.current.equipping) return;
    busy.current.equipping = true;
    setEquipping(true);
    try {
      const list = await invokeCommand("skins_equip", { id: selected.id });
      if (!mounted.current) return;
      setSkins(list);
      toast(
        translate("ui.wardrobe.status.equipped", skinDisplayName(selected, translate), account.nickname || account.discordName),
        "success",
      );
    } catch (error) {
      toast(translate("ui.wardrobe.status.equip_failed", String(error)), "danger");
    } finally {
      busy.current.equipping = false;
      if (mounted.current) setEquipping(false);
    }
  };

  const importFile = async (file: File | undefined) => {
    if (!file || busy.current.importing) return;
    busy.current.importing = true;
    setImporting(true);
    try {
      const skin = await readSkinFile(file);
      const list = await invokeCommand("skins_import", {
        name: skin.name,
        texture: skin.dataUrl,
        model: skin.model,
      });
      if (!mounted.current) return;
      setSkins(list);
      const imported = list.find((entry) => entry.name === skin.name);
      if (imported) setSelectedId(imported.id);
      toast(translate("ui.wardrobe.status.imported", skin.name), "success");
    } catch (error) {
      const reason = error instanceof SkinFileError ? translate(error.key) : String(error);
      toast(translate("ui.wardrobe.status.import_failed", reason), "danger");
    } finally {
      busy.current.importing = false;
      if (mounted.current) setImporting(false);
    }
  };

  const ask = (text: string) =>
    new Promise<boolean>((resolve) =>
      setQuestion({
        text,
        answer: (yes) => {
          setQuestion(null);
          resolve(yes);
        },
      }),
    );

  const remove = async () => {
    if (!selected || selected.source !== "account" || busy.current.deleting) return;
    const name = skinDisplayName(selected, translate);
    busy.current.deleting = true;
    try {
      if (!(await ask(translate("ui.wardrobe.delete.confirm", name)))) return;
      setDeleting(true);
      const list = await invokeCommand("skins_delete", { id: selected.id });
      if (!mounted.current) return;
      setSkins(list);
      setSelectedId(defaultSelection(list));
      toast(translate("ui.wardrobe.status.deleted", name), "success");
    } catch (error) {
      toast(translate("ui.wardrobe.status.delete_failed", String(error)), "danger");
    } finally {
      busy.current.deleting = false;
      if (mounted.current) setDeleting(false);
    }
  };

  const onDrop = (event: DragEvent) => {
    event.preventDefault();
    setDragOver(false);
    void importFile(event.dataTransfer.files[0]);
  };

  return (
    // One row exactly as tall as the page area; not positioned, so the question covers the whole page area.
    <div className="grid h-full min-h-0 grid-cols-[320px_1fr] grid-rows-[minmax(0,1fr)] gap-5 xl:gap-6 2xl:grid-cols-[400px_1fr]">
      <Panel
        padded={false}
        data-testid="skin-drop"
        className={`flex min-h-0 flex-col gap-3 p-4 ${dragOver ? "outline outline-2 outline-accent bg-accent/10" : ""}`}
        onDragOver={(event) => {
          event.preventDefault();
          setDragOver(true);
        }}
        onDragLeave={() => setDragOver(false)}
        onDrop={onDrop}
      >
        <div className="flex min-h-0 flex-1 items-center justify-center">
          {selected ? (
            <SkinPreview3D textureUrl={selected.textureUrl} model={selected.model} />
          ) : (
            <EmptyState title={t("ui.wardrobe.empty.account")} />
          )}
        </div>
        <p className="text-center text-xs text-ink-muted">{t(dragOver ? "ui.wardrobe.import.drop" : "ui.wardrobe.drag")}</p>
        <Button
          variant="primary"
          className="w-full"
          loading={equipping}
          disabled={!selected || selected.equipped}
          onClick={() => void equip()}
        >
          {t(selected?.equipped ? "ui.settings.runtime.selected" : "ui.settings.runtime.use")}
        </Button>
        {selected?.source === "account" && (
          <Button
            variant="danger"
            className="w-full"
            icon={Trash2}
            loading={deleting}
            disabled={equipping || importing}
            onClick={() => void remove()}
          >
            {t("ui.wardrobe.delete")}
          </Button>
        )}
        <Button className="w-full" icon={Upload} loading={importing} onClick={() => chooser.current?.click()}>
          {t("ui.wardrobe.import.button")}
        </Button>
        <input
          ref={chooser}
          type="file"
          accept="image/png,.png"
          hidden
          data-testid="skin-file"
          onChange={(event) => {
            const file = event.target.files?.[0];
            // Cleared at once so the same file can be chosen again.
            event.target.value = "";
            void importFile(file);
          }}
        />
        <p className="text-center text-xs text-ink-muted">{t("ui.wardrobe.import.hint")}</p>
      </Panel>

      {/* The 4 px inset keeps the search field's focus ring, drawn outside the field, inside the scrolling box. */}
      <div className="-mr-4 -ml-1 -mt-1 flex min-h-0 flex-col gap-5 overflow-y-auto pl-1 pr-4 pt-1">
        <label className="relative block">
          <Search aria-hidden className="pointer-events-none absolute left-3 top-1/2 size-4 -translate-y-1/2 text-ink-muted" />
          <TextField
            className="w-full pl-9"
            placeholder={t("ui.wardrobe.filter")}
            aria-label={t("ui.wardrobe.filter")}
            value={filter}
            onChange={(event) => setFilter(event.target.value)}
          />
        </label>
        <section className="flex flex-col gap-3">
          <SectionHeading title={t("ui.wardrobe.presets")} hint={t("ui.wardrobe.presets.hint")} />
          {presets.length > 0 ? (
            <SkinGrid skins={presets} selectedId={selectedId} onSelect={setSelectedId} />
          ) : (
            <EmptyState
              title={filter !== "" ? t("ui.wardrobe.filter.empty", filter) : t("ui.wardrobe.empty.account")}
            />
          )}
        </section>
        <section className="flex flex-col gap-3">
          <SectionHeading title={t("ui.wardrobe.account")} hint={t("ui.wardrobe.account.hint")} />
          {uploaded.length > 0 ? (
            <SkinGrid skins={uploaded} selectedId={selectedId} onSelect={setSelectedId} />
          ) : (
            <EmptyState title={filter !== "" ? t("ui.wardrobe.filter.empty", filter) : t("ui.wardrobe.empty.account")} />
          )}
        </section>
      </div>
      {question && <ConfirmDialog text={question.text} onAnswer={question.answer} />}
    </div>
  );
}
