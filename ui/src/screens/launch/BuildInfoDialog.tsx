import { useLauncherStore } from "../../app/context";
import { useInline } from "../../i18n/hooks";
import { ModalDialog } from "./ModalDialog";

export type BuildDialogMode = "build" | "changes";

export function BuildInfoDialog({ mode, onClose }: { mode: BuildDialogMode; onClose: () => void }) {
  const inline = useInline();
  const build = useLauncherStore((s) => s.build);
  const status = useLauncherStore((s) => s.server);
  const checking = inline("Проверяется", "Checking");
  const title = mode === "changes" ? inline("Что нового в сборке", "Modpack changes") : inline("Информация о сборке", "Build information");

  const stateText: Record<string, string> = {
    ready: inline("Готова к запуску", "Ready to play"),
    update: inline("Есть обновление", "Update available"),
    unavailable: inline("Недоступна", "Unavailable"),
  };
  const rows: Array<[string, string]> = [
    ["Minecraft", build ? build.minecraftVersion : checking],
    [inline("Загрузчик", "Loader"), build ? `${build.loader} ${build.loaderVersion ?? ""}` : checking],
  ];
  if (build?.version) rows.push([inline("Версия сборки", "Modpack version"), build.version]);
  rows.push([inline("Состояние", "Status"), (build && stateText[build.state]) ?? checking]);
  rows.push([inline("Сервер", "Server"), status?.address ?? checking]);

  return (
    <ModalDialog className="home-info" label={title} onClose={onClose} header={<h2 className="home-info-title">{title}</h2>}>
      {mode === "changes" ? (
        <div className="home-info-notes" data-selectable>
          {(build?.changelog ?? "").split(/\n{2,}/).map((piece, index) => (
            <p key={index}>{piece}</p>
          ))}
        </div>
      ) : (
        <dl className="home-info-list" data-selectable>
          {rows.map(([name, value]) => (
            <div key={name} className="home-info-row">
              <dt>{name}</dt>
              <dd>{value}</dd>
            </div>
          ))}
        </dl>
      )}
    </ModalDialog>
  );
}
