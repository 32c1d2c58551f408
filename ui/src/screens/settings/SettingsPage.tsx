import { Coffee, Folder, RefreshCw, RotateCcw } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useBridge, useLauncherApp, useLauncherStore } from "../../app/context";
import { prefersReducedMotion } from "../../host/motion";
import type { AnimationSetting, JavaRuntime, Settings } from "../../host/types";
import { useTranslate } from "../../i18n/hooks";
import { Button, ChoiceChip, Panel, RangeSlider, SectionHeading, Switch, TextField } from "../../kit";
import type { ToastTone } from "../../store/launcherStore";
import { memoryMaxMb, memoryMinMb, memoryStepMb, readWindowSize } from "./settingsInput";

export const animationChoices: ReadonlyArray<{ id: AnimationSetting; label: string }> = [
  { id: "system", label: "ui.settings.animations.system" },
  { id: "on", label: "ui.settings.animations.on" },
  { id: "off", label: "ui.settings.animations.off" },
];

const folderKeys = ["game", "logs", "launcher"] as const;

/**
 * Writes a patch; the feedback, when there is one, follows the answer: a refused write says why
 * instead of claiming success.
 */
function useSettingsWriter() {
  const { translate } = useLauncherApp().locale;
  const patchSettings = useLauncherStore((state) => state.patchSettings);
  const toast = useLauncherStore((state) => state.toast);
  return (patch: Partial<Settings>, feedback?: { text: string; tone: ToastTone }) =>
    patchSettings(patch).then(
      () => feedback && toast(feedback.text, feedback.tone),
      (error) => toast(translate("ui.settings.feedback.save_failed", String(error)), "danger"),
    );
}

function SettingsGroupTitle({ text }: { text: string }) {
  return <h3 className="mt-2 font-display text-xs font-semibold uppercase tracking-[0.2em] text-ink-muted">{text}</h3>;
}

export function JavaRuntimePicker() {
  const { invokeCommand } = useBridge();
  const { translate } = useLauncherApp().locale;
  const t = useTranslate();
  const settings = useLauncherStore((state) => state.settings);
  const toast = useLauncherStore((state) => state.toast);
  const write = useSettingsWriter();
  const [runtimes, setRuntimes] = useState<JavaRuntime[] | null>(null);
  const [scanning, setScanning] = useState(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    invokeCommand("java_list").then(
      (list) => mounted.current && setRuntimes(list),
      () => mounted.current && setRuntimes([]),
    );
    return () => {
      mounted.current = false;
    };
  }, []);

  const rescan = async () => {
    setScanning(true);
    toast(translate("ui.settings.runtime.feedback.rescan"), "info");
    try {
      const list = await invokeCommand("java_rescan");
      if (mounted.current) setRuntimes(list);
    } catch {
      // The previous list stays.
    } finally {
      if (mounted.current) setScanning(false);
    }
  };

  const auto = settings?.javaAuto ?? true;
  const hint =
    runtimes === null || scanning
      ? t("ui.settings.runtime.summary.scanning")
      : t("ui.settings.runtime.status.detected", runtimes.length);
  return (
    <Panel className="flex flex-col gap-3">
      <SectionHeading title={t("ui.settings.runtime.title")} hint={hint} />
      <div className="flex items-center gap-2">
        <ChoiceChip
          active={auto}
          onClick={() =>
            void write(
              { javaAuto: true, javaPath: null },
              { text: translate("ui.settings.runtime.feedback.auto"), tone: "info" },
            )
          }
        >
          {t("ui.settings.runtime.auto")}
        </ChoiceChip>
        <Button size="sm" variant="ghost" icon={RefreshCw} loading={scanning} onClick={() => void rescan()}>
          {t("ui.settings.runtime.rescan")}
        </Button>
      </div>
      {runtimes !== null && runtimes.length === 0 && (
        <p className="text-[13px] text-ink-muted">{t("ui.settings.runtime.status.empty")}</p>
      )}
      {runtimes?.map((runtime) => {
        const chosen = settings !== null && !settings.javaAuto && settings.javaPath === runtime.path;
        return (
          <div
            key={runtime.path}
            data-runtime={runtime.path}
            className={`flex items-center gap-3 rounded-control border px-3 py-2.5 ${
              chosen ? "border-accent/70 bg-accent/10" : "border-white/8 bg-white/[0.02]"
            }`}
          >
            <Coffee aria-hidden className="size-4 flex-none text-ink-muted" />
            <div className="min-w-0 flex-1">
              <div className="text-sm text-ink-title">
                {t("ui.settings.runtime.row", runtime.version, runtime.vendor ? ` · ${runtime.vendor}` : "")}
              </div>
              <div className="truncate text-xs text-ink-muted">{runtime.path}</div>
            </div>
            {chosen ? (
              <Button size="sm" variant="ghost" disabled>
                {t("ui.settings.runtime.selected")}
              </Button>
            ) : (
              <Button
                size="sm"
                variant="outline"
                onClick={() =>
                  void write(
                    { javaAuto: false, javaPath: runtime.path },
                    { text: translate("ui.settings.runtime.feedback.selected", runtime.version), tone: "success" },
                  )
                }
              >
                {t("ui.settings.runtime.use")}
              </Button>
            )}
          </div>
        );
      })}
    </Panel>
  );
}

function MemoryPanel({ settings }: { settings: Settings }) {
  const t = useTranslate();
  const write = useSettingsWriter();
  return (
    <Panel className="flex flex-col gap-3">
      <SectionHeading
        title={t("ui.settings.memory.title")}
        hint={t("ui.settings.memory.available", settings.systemMemoryMb)}
      />
      <RangeSlider
        label={t("ui.settings.memory.title")}
        value={settings.memoryMb}
        min={memoryMinMb}
        max={memoryMaxMb(settings.systemMemoryMb)}
        step={memoryStepMb}
        format={(value) => t("ui.settings.memory.value", String(value))}
        onChange={(value) => void write({ memoryMb: value })}
      />
    </Panel>
  );
}

export function GameWindowSize() {
  const { translate } = useLauncherApp().locale;
  const t = useTranslate();
  const settings = useLauncherStore((state) => state.settings);
  const toast = useLauncherStore((state) => state.toast);
  const write = useSettingsWriter();
  // Taken once when the page opens; what the player types stays.
  const [widthText, setWidthText] = useState(() => String(settings?.windowWidth ?? 854));
  const [heightText, setHeightText] = useState(() => String(settings?.windowHeight ?? 480));

  const apply = () => {
    const size = readWindowSize(widthText, heightText);
    if (!size.ok) {
      // Whole numbers outside the limits are told the limits; anything else, how to write a size.
      const key = size.reason === "outOfRange" ? "ui.settings.window.feedback.range" : "ui.settings.window.feedback.invalid";
      toast(translate(key), "danger");
      return;
    }
    void write(
      { windowWidth: size.width, windowHeight: size.height },
      { text: translate("ui.settings.window.feedback.set", size.width, size.height), tone: "success" },
    );
  };
  const preset = () => {
    setWidthText("854");
    setHeightText("480");
    void write(
      { windowWidth: 854, windowHeight: 480, fullscreen: false },
      { text: translate("ui.settings.window.feedback.reset"), tone: "info" },
    );
  };

  return (
    <Panel className="flex flex-col gap-3">
      <SectionHeading title={t("ui.settings.window.title")} />
      <div className="flex flex-wrap items-end gap-3">
        <label className="flex flex-col gap-1 text-xs text-ink-muted">
          {t("ui.settings.window.width")}
          <TextField
            className="w-24"
            inputMode="numeric"
            value={widthText}
            onChange={(event) => setWidthText(event.target.value)}
          />
        </label>
        <label className="flex flex-col gap-1 text-xs text-ink-muted">
          {t("ui.settings.window.height")}
          <TextField
            className="w-24"
            inputMode="numeric"
            value={heightText}
            onChange={(event) => setHeightText(event.target.value)}
          />
        </label>
        <Button onClick={apply}>{t("ui.settings.window.apply")}</Button>
        {/* A preset, not the current size: a reset mark and a dashed outline set it apart from the fields. */}
        <Button variant="ghost" className="border border-dashed border-white/20" onClick={preset} data-preset>
          <RotateCcw aria-hidden className="size-3.5" />
          {t("ui.settings.window.default")}
        </Button>
        <div className="ml-auto flex items-center gap-2 self-center text-sm text-ink-body">
          {t("ui.settings.window.fullscreen")}
          <Switch
            checked={settings?.fullscreen ?? false}
            label={t("ui.settings.window.fullscreen")}
            onChange={(fullscreen) =>
              void write(
                { fullscreen },
                fullscreen ? { text: translate("ui.settings.window.feedback.fullscreen"), tone: "info" } : undefined,
              )
            }
          />
        </div>
      </div>
    </Panel>
  );
}

function JvmArgumentsPanel({ settings }: { settings: Settings }) {
  const { translate } = useLauncherApp().locale;
  const t = useTranslate();
  const write = useSettingsWriter();
  const [text, setText] = useState(() => settings.jvmArgs ?? "");
  const versionArgs = settings.useVersionJvmArgs;
  return (
    <Panel className="flex flex-col gap-3">
      <SectionHeading title={t("ui.settings.jvm.title")} />
      <div className="flex items-center justify-between gap-3 text-sm text-ink-body">
        {t("ui.settings.jvm.version")}
        <Switch
          checked={versionArgs}
          label={t("ui.settings.jvm.version")}
          onChange={(useVersionJvmArgs) =>
            void write(
              { useVersionJvmArgs },
              {
                text: translate(useVersionJvmArgs ? "ui.settings.jvm.feedback.version" : "ui.settings.jvm.feedback.disabled"),
                tone: "info",
              },
            )
          }
        />
      </div>
      <TextField
        aria-label={t("ui.settings.jvm.title")}
        placeholder="-XX:+UseG1GC -XX:MaxGCPauseMillis=50"
        value={text}
        disabled={versionArgs}
        className={versionArgs ? "opacity-40" : ""}
        onChange={(event) => setText(event.target.value)}
        onBlur={() => {
          const trimmed = text.trim();
          void write({ jvmArgs: trimmed === "" ? null : trimmed }, { text: translate("ui.settings.jvm.feedback.saved"), tone: "success" });
        }}
      />
    </Panel>
  );
}

function AnimationsPanel({ settings }: { settings: Settings }) {
  const t = useTranslate();
  const write = useSettingsWriter();
  return (
    <Panel className="flex flex-col gap-3">
      <SectionHeading title={t("ui.settings.animations.title")} hint={t("ui.settings.animations.hint")} />
      <div className="flex gap-2">
        {animationChoices.map((choice) => (
          <ChoiceChip
            key={choice.id}
            active={settings.animations === choice.id}
            onClick={() => void write({ animations: choice.id })}
          >
            {t(choice.label)}
          </ChoiceChip>
        ))}
      </div>
      {settings.animations === "system" && prefersReducedMotion() && (
        <p className="text-xs text-ink-muted">{t("ui.settings.animations.system_off")}</p>
      )}
    </Panel>
  );
}

export function FolderButtons() {
  const { invokeCommand } = useBridge();
  const { translate } = useLauncherApp().locale;
  const t = useTranslate();
  const toast = useLauncherStore((state) => state.toast);
  return (
    <Panel className="flex flex-col gap-3">
      <SectionHeading title={t("ui.settings.folders.title")} hint={t("ui.settings.folders.hint")} />
      <div className="flex flex-wrap gap-2">
        {folderKeys.map((folder) => (
          <Button
            key={folder}
            size="sm"
            onClick={() =>
              void invokeCommand("open_folder", { folder }).catch((error) =>
                toast(translate("ui.settings.folders.failed", String(error)), "danger"),
              )
            }
          >
            <Folder aria-hidden className="size-3.5" />
            {t(`ui.settings.folders.${folder}`)}
          </Button>
        ))}
      </div>
    </Panel>
  );
}

export function SettingsPage() {
  const t = useTranslate();
  const settings = useLauncherStore((state) => state.settings);
  if (settings === null) return null;
  return (
    <div className="-mr-4 h-full overflow-y-auto pr-4">
      <div className="mx-auto flex w-full max-w-[48rem] flex-col gap-4 2xl:max-w-[56rem]">
        <SettingsGroupTitle text={t("ui.settings.group.game")} />
        <JavaRuntimePicker />
        <MemoryPanel settings={settings} />
        <GameWindowSize />
        <JvmArgumentsPanel settings={settings} />
        <SettingsGroupTitle text={t("ui.settings.group.launcher")} />
        <AnimationsPanel settings={settings} />
        <FolderButtons />
        <p className="text-center text-xs text-ink-muted">{t("ui.settings.footer")}</p>
      </div>
    </div>
  );
}
