import { ChevronDown } from "lucide-react";
import { useLauncherApp, useLauncherStore } from "../../app/context";
import { deployment } from "../../host/config";
import type { StoredServer } from "../../host/types";
import { useInline } from "../../i18n/hooks";

/** The chosen server: the settings' slug, else the primary one, else the first. */
export function chosenServer(servers: readonly StoredServer[], slug: string | null | undefined): StoredServer | null {
  return servers.find((server) => server.slug === slug) ?? servers.find((server) => server.primary) ?? servers[0] ?? null;
}

const noServers: StoredServer[] = [];

export function ServerChip() {
  const storeApi = useLauncherApp().store;
  const inline = useInline();
  const servers = useLauncherStore((s) => s.account?.servers ?? noServers);
  const chosenSlug = useLauncherStore((s) => s.settings?.server ?? null);
  const status = useLauncherStore((s) => s.server);
  const chosen = chosenServer(servers, chosenSlug);
  const name = chosen?.title ?? deployment.defaultServerTitle;
  const address = chosen?.address ?? status?.address ?? deployment.defaultServerAddress;
  const store = () => storeApi.getState();

  const choose = async (slug: string) => {
    try {
      await store().patchSettings({ server: slug });
    } catch {
      store().toast(inline("Не удалось выбрать сервер", "Could not select server"), "danger");
    }
  };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(address);
      store().toast(inline("Адрес сервера скопирован", "Server address copied"), "success");
    } catch (error) {
      store().toast(`${inline("Не удалось скопировать адрес", "Could not copy the address")}: ${String(error)}`, "danger");
    }
  };

  const players = !status
    ? inline("Проверяем сервер…", "Checking server…")
    : status.online
      ? `${status.players} / ${status.maxPlayers} ${inline("онлайн", "online")}`
      : inline("Нет ответа", "No response");

  return (
    <div className="daily-server" data-online={status?.online ?? false}>
      <span className="daily-server-dot" aria-hidden />
      {servers.length > 1 ? (
        <span className="daily-server-select">
          <select
            aria-label={inline("Выбрать сервер", "Select server")}
            value={chosen?.slug}
            onChange={(event) => void choose(event.target.value)}
          >
            {servers.map((server) => (
              <option key={server.slug} value={server.slug}>
                {server.title}
              </option>
            ))}
          </select>
          <ChevronDown aria-hidden size={13} strokeWidth={2} />
        </span>
      ) : (
        name !== deployment.defaultServerTitle && <span className="daily-server-name">{name}</span>
      )}
      <button
        type="button"
        className="daily-server-players"
        title={`${inline("Скопировать адрес сервера: ", "Copy server address: ")}${address}`}
        onClick={() => void copy()}
      >
        {players}
      </button>
      {status?.online && status.latencyMs !== null && (
        <span className="daily-server-latency" title={inline("Время ответа сервера", "Server response time")}>
          {status.latencyMs} {inline("мс", "ms")}
        </span>
      )}
    </div>
  );
}
