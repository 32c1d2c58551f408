/**
 * The operating-system notifications the launcher sends. Russian whatever the interface language,
 * so they live here rather than in the catalogue of translated texts.
 */
export interface OsNotification {
  title: string;
  body: string;
}

export const osNotifications = {
  gameStarted: { title: "Minecraft запущен", body: "Сборка обновлена, игра стартовала." },
  gameExitedWithError: (code: string): OsNotification => ({
    title: "Minecraft закрылся с ошибкой",
    body: `Код выхода ${code}. Логи в панели логов.`,
  }),
} as const;
