import type { ComponentType } from "react";
import type { PageId } from "../store/launcherStore";
import { PlaceholderPage } from "../screens/PlaceholderPage";
import { AccountsPage } from "../screens/accounts/AccountsPage";
import { LaunchPage } from "../screens/launch/LaunchPage";

export interface PageEntry {
  id: PageId;
  screen: ComponentType;
  /** Label key of the navigation entry; null for pages reached another way. */
  navLabel: string | null;
}

const screen = (titleKey: string): ComponentType => {
  const Screen = () => <PlaceholderPage titleKey={titleKey} />;
  Screen.displayName = `Page(${titleKey})`;
  return Screen;
};

export const pageTable: readonly PageEntry[] = [
  { id: "launch", screen: LaunchPage, navLabel: "ui.page.launch" },
  { id: "accounts", screen: AccountsPage, navLabel: null },
  { id: "wardrobe", screen: screen("ui.page.wardrobe"), navLabel: "ui.page.wardrobe" },
  { id: "mods", screen: screen("ui.page.mods"), navLabel: "ui.page.mods" },
  { id: "screenshots", screen: screen("ui.page.screenshots"), navLabel: "ui.page.screenshots" },
  { id: "settings", screen: screen("ui.page.settings"), navLabel: "ui.page.settings" },
];

export const navItems = pageTable
  .filter((entry) => entry.navLabel !== null)
  .map((entry) => ({ id: entry.id, label: entry.navLabel as string }));
