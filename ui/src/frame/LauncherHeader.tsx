import { Globe, Minus, ScrollText, Square, X } from "lucide-react";
import type { MouseEvent } from "react";
import { useBridge, useGoToPage, useLauncherStore } from "../app/context";
import type { Bridge } from "../host/bridge";
import { useInline, useLocale, useTranslate } from "../i18n/hooks";
import { BrandMark } from "./BrandMark";
import { navItems } from "./pages";
import { SkinFace } from "./SkinFace";
import { UpdatePopover } from "./UpdatePopover";

/** Presses on the bare surface of a drag region move the window; a double press toggles maximise. */
function onDragRegionMouseDown(bridge: Bridge, event: MouseEvent<HTMLElement>): void {
  if (event.button !== 0 || event.target !== event.currentTarget) return;
  event.preventDefault();
  const command = event.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
  bridge.invokeCommand(command).catch(() => {});
}

function AccountButton() {
  const goToPage = useGoToPage();
  const t = useTranslate();
  const inline = useInline();
  const page = useLauncherStore((state) => state.page);
  const initialized = useLauncherStore((state) => state.initialized);
  const account = useLauncherStore((state) => state.account);
  const loadFailed = useLauncherStore((state) => state.accountLoadFailed);
  const label = !initialized
    ? inline("Аккаунт…", "Account…")
    : loadFailed
      ? inline("Аккаунт", "Account")
      : (account?.nickname ?? t("ui.accounts.sign_in"));
  return (
    <button
      type="button"
      className="launcher-account"
      disabled={!initialized}
      title={inline("Аккаунт (Ctrl+2)", "Account (Ctrl+2)")}
      aria-current={page === "accounts" ? "page" : undefined}
      onClick={() => goToPage("accounts")}
    >
      <SkinFace key={account?.skinUrl ?? ""} url={account?.skinUrl ?? null} />
      <span className="launcher-account-label">{label}</span>
    </button>
  );
}

export function LauncherHeader() {
  const bridge = useBridge();
  const { invokeCommand } = bridge;
  const goToPage = useGoToPage();
  const t = useTranslate();
  const inline = useInline();
  const [language, setLocale] = useLocale();
  const page = useLauncherStore((state) => state.page);
  const logsOpen = useLauncherStore((state) => state.logsOpen);
  const toggleLogs = useLauncherStore((state) => state.toggleLogs);

  return (
    <header className="launcher-header launcher-titlebar" data-drag-region onMouseDown={(event) => onDragRegionMouseDown(bridge, event)}>
      <button type="button" className="launcher-brand titlebar-brand" aria-label="Velmora" onClick={() => goToPage("launch")}>
        <BrandMark className="size-7" />
        <span>Velmora</span>
      </button>
      <nav className="launcher-nav" aria-label={inline("Разделы лаунчера", "Launcher pages")}>
        {navItems.map((item) => (
          <button
            key={item.id}
            type="button"
            aria-current={page === item.id ? "page" : undefined}
            onClick={() => goToPage(item.id)}
          >
            {t(item.label)}
          </button>
        ))}
      </nav>
      <div className="launcher-header-space" data-drag-region onMouseDown={(event) => onDragRegionMouseDown(bridge, event)} />
      <AccountButton />
      <div className="launcher-tools">
        <UpdatePopover />
        <button
          type="button"
          aria-label={language === "ru" ? "Switch to English" : "Переключить на русский"}
          onClick={() => setLocale(language === "ru" ? "en" : "ru")}
        >
          <Globe aria-hidden size={15} strokeWidth={1.8} />
          <span>{language.toUpperCase()}</span>
        </button>
        <button type="button" aria-label={inline("Логи", "Logs")} aria-pressed={logsOpen} onClick={toggleLogs}>
          <ScrollText aria-hidden size={15} strokeWidth={1.8} />
        </button>
      </div>
      <div className="launcher-window-controls">
        <button type="button" aria-label={inline("Свернуть", "Minimize")} onClick={() => void invokeCommand("window_minimize")}>
          <Minus aria-hidden size={16} strokeWidth={1.6} />
        </button>
        <button
          type="button"
          aria-label={inline("Развернуть", "Maximize")}
          onClick={() => void invokeCommand("window_toggle_maximize")}
        >
          <Square aria-hidden size={13} strokeWidth={1.6} />
        </button>
        <button
          type="button"
          className="is-close"
          aria-label={inline("Закрыть окно", "Close window")}
          onClick={() => void invokeCommand("window_close")}
        >
          <X aria-hidden size={17} strokeWidth={1.6} />
        </button>
      </div>
    </header>
  );
}
