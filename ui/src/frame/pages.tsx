import type { ComponentType } from "react";
import type { PageId } from "../store/launcherStore";
import { AccountsPage } from "../screens/accounts/AccountsPage";
import { LaunchPage } from "../screens/launch/LaunchPage";
import { ModsPage } from "../screens/mods/ModsPage";
import { ScreenshotsPage } from "../screens/screenshots/ScreenshotsPage";
import { SettingsPage } from "../screens/settings/SettingsPage";
import { WardrobePage } from "../screens/wardrobe/WardrobePage";

export interface PageEntry {
  id: PageId;
  screen: ComponentType;
  /** Label key of the navigation entry; null for pages reached another way. */
  navLabel: string | null;
}

export const pageTable: readonly PageEntry[] = [
  { id: "launch", screen: LaunchPage, navLabel: "ui.page.launch" },
  { id: "accounts", screen: AccountsPage, navLabel: null },
  { id: "wardrobe", screen: WardrobePage, navLabel: "ui.page.wardrobe" },
  { id: "mods", screen: ModsPage, navLabel: "ui.page.mods" },
  { id: "screenshots", screen: ScreenshotsPage, navLabel: "ui.page.screenshots" },
  { id: "settings", screen: SettingsPage, navLabel: "ui.page.settings" },
];

export const navItems = pageTable
  .filter((entry) => entry.navLabel !== null)
  .map((entry) => ({ id: entry.id, label: entry.navLabel as string }));
