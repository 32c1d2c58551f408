/**
 * The command contract: every command the interface sends, with its arguments and its answer.
 *
 * `invokeCommand` (bridge.ts) is generic over this map, so a misspelt name, a missing argument or
 * a wrong answer type fails the type check instead of a call at run time. commands.test.ts holds
 * the names and argument keys against the back end's dispatcher and the development mock.
 */
import type {
  AccountSummary,
  BuildStatus,
  JavaRuntime,
  LauncherUpdate,
  NewsPost,
  OptionalMod,
  ScreenshotEntry,
  ServerStatus,
  Settings,
  SkinEntry,
} from "./types";

/** A command that takes no arguments. */
export type NoArgs = Record<string, never>;

interface Command<Args, Answer> {
  args: Args;
  answer: Answer;
}

export interface Playtime {
  totalSeconds: number;
  /** Unix seconds of the last counted session's end. */
  lastPlayedAt: number | null;
  sessions: number;
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: Array<{ name: string; extensions: string[] }>;
}

/** The application commands the back end's dispatcher answers. */
export interface AppCommands {
  window_show: Command<NoArgs, null>;
  window_minimize: Command<NoArgs, null>;
  window_toggle_maximize: Command<NoArgs, null>;
  window_close: Command<NoArgs, null>;
  window_set_progress: Command<{ fraction: number | null; indeterminate: boolean }, null>;
  window_material: Command<NoArgs, string>;
  settings_get: Command<NoArgs, Settings>;
  settings_set: Command<{ patch: Partial<Settings> }, Settings>;
  logs_tail: Command<NoArgs, string[]>;
  logs_share: Command<NoArgs, string>;
  open_folder: Command<{ folder: string }, null>;
  account_state: Command<NoArgs, AccountSummary | null>;
  account_sign_out: Command<NoArgs, null>;
  account_refresh: Command<NoArgs, AccountSummary | null>;
  account_sign_in: Command<NoArgs, AccountSummary>;
  skins_list: Command<NoArgs, SkinEntry[]>;
  skins_import: Command<{ name: string; texture: string; model: string }, SkinEntry[]>;
  skins_equip: Command<{ id: string }, SkinEntry[]>;
  skins_delete: Command<{ id: string }, SkinEntry[]>;
  build_status: Command<NoArgs, BuildStatus>;
  mods_list: Command<NoArgs, OptionalMod[]>;
  mods_set_enabled: Command<{ id: string; enabled: boolean }, OptionalMod[]>;
  launch_start: Command<NoArgs, null>;
  launch_cancel: Command<NoArgs, null>;
  launch_stop_game: Command<NoArgs, null>;
  java_list: Command<NoArgs, JavaRuntime[]>;
  java_rescan: Command<NoArgs, JavaRuntime[]>;
  playtime_get: Command<NoArgs, Playtime>;
  server_status: Command<NoArgs, ServerStatus>;
  news_list: Command<NoArgs, NewsPost[]>;
  screenshots_list: Command<NoArgs, ScreenshotEntry[]>;
  screenshots_read: Command<{ id: string }, string>;
  screenshots_thumbnail: Command<{ id: string }, string>;
  screenshots_reveal: Command<{ id: string }, null>;
  screenshots_save_as: Command<{ id: string; target: string }, null>;
  screenshots_delete: Command<{ id: string }, ScreenshotEntry[]>;
  launcher_update_check: Command<NoArgs, LauncherUpdate | null>;
  launcher_update_install: Command<NoArgs, null>;
}

/** The window shell's own services the interface uses, addressed "plugin:<component>|<command>". */
export interface ShellServices {
  "plugin:opener|open_url": Command<{ url: string }, null>;
  "plugin:notification|is_permission_granted": Command<NoArgs, boolean>;
  "plugin:notification|request_permission": Command<NoArgs, string>;
  "plugin:notification|notify": Command<{ options: { title: string; body: string } }, null>;
  "plugin:dialog|save": Command<{ options: SaveDialogOptions }, string | null>;
  "plugin:window|start_dragging": Command<NoArgs, null>;
  "plugin:window|internal_toggle_maximize": Command<NoArgs, null>;
}

export type Commands = AppCommands & ShellServices;
export type CommandName = keyof Commands;
export type AppCommandName = keyof AppCommands;
export type CommandArgs<K extends CommandName> = Commands[K]["args"];
export type CommandAnswer<K extends CommandName> = Commands[K]["answer"];

/** The argument list of `invokeCommand`: optional when the command takes none. */
export type CommandArgList<K extends CommandName> =
  NoArgs extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>];

type ArgKeys<K extends CommandName> = ReadonlyArray<Extract<keyof CommandArgs<K>, string>>;

/**
 * Each command with the names of its arguments, at run time, for the contract's test. The
 * `satisfies` keeps this list and the map above the same set of names.
 */
export const commandArgKeys = {
  window_show: [],
  window_minimize: [],
  window_toggle_maximize: [],
  window_close: [],
  window_set_progress: ["fraction", "indeterminate"],
  window_material: [],
  settings_get: [],
  settings_set: ["patch"],
  logs_tail: [],
  logs_share: [],
  open_folder: ["folder"],
  account_state: [],
  account_sign_out: [],
  account_refresh: [],
  account_sign_in: [],
  skins_list: [],
  skins_import: ["name", "texture", "model"],
  skins_equip: ["id"],
  skins_delete: ["id"],
  build_status: [],
  mods_list: [],
  mods_set_enabled: ["id", "enabled"],
  launch_start: [],
  launch_cancel: [],
  launch_stop_game: [],
  java_list: [],
  java_rescan: [],
  playtime_get: [],
  server_status: [],
  news_list: [],
  screenshots_list: [],
  screenshots_read: ["id"],
  screenshots_thumbnail: ["id"],
  screenshots_reveal: ["id"],
  screenshots_save_as: ["id", "target"],
  screenshots_delete: ["id"],
  launcher_update_check: [],
  launcher_update_install: [],
  "plugin:opener|open_url": ["url"],
  "plugin:notification|is_permission_granted": [],
  "plugin:notification|request_permission": [],
  "plugin:notification|notify": ["options"],
  "plugin:dialog|save": ["options"],
  "plugin:window|start_dragging": [],
  "plugin:window|internal_toggle_maximize": [],
} as const satisfies { [K in CommandName]: ArgKeys<K> };
