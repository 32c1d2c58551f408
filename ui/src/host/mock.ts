/**
 * Development stand-in for the window shell, used outside the shell and with `?mock`.
 *
 * Tests script it through `window.__VELMORA_MOCK__`:
 *   reply(name, value | (args) => value)  answer every later call of a command
 *   reject(name, text)                    reject every later call with that text
 *   queue(name, ...outcomes)              one-shot answers used before the standing one;
 *                                         an outcome is { value } or { error }
 *   defer(name)                           the next call waits; returns { resolve, reject }
 *   emit(event, payload)                  send an event to the page's listeners
 *   calls / callsOf(name)                 every call seen, in order
 */
import type { AppCommandName, CommandAnswer, CommandArgs } from "./commands";
import type { AccountSummary, BuildStatus, NewsPost, Settings, ServerStatus, VelmoraIpc } from "./types";

type Outcome = { value: unknown } | { error: string };
type Handler = (args: Record<string, unknown>) => unknown;

export interface MockCall {
  name: string;
  args: Record<string, unknown>;
  /** performance.now() when the call arrived. */
  at: number;
}

export interface MockControl {
  calls: MockCall[];
  callsOf(name: string): MockCall[];
  reply(name: string, value: unknown): void;
  reject(name: string, text: string): void;
  queue(name: string, ...outcomes: Outcome[]): void;
  defer(name: string): { resolve(value: unknown): void; reject(text: string): void };
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
}

export interface MockHost {
  ipc: VelmoraIpc;
  control: MockControl;
}

declare global {
  interface Window {
    __VELMORA_MOCK__?: MockControl;
    /** Set by a test before the page loads: scripts the mock before the first command arrives. */
    __VELMORA_MOCK_SETUP__?: (control: MockControl) => void;
  }
}

export const sampleAccount: AccountSummary = {
  discordId: "401234567890123456",
  discordName: "aldric",
  nickname: "Aldric",
  avatarUrl: null,
  skinUrl: null,
  skinModel: "classic",
  hasPass: true,
  servers: [{ slug: "thornvale", title: "Thornvale", address: "play.thornvale.example", primary: true }],
  access: "allowed",
};

export const sampleSettings: Settings = {
  javaPath: null,
  javaAuto: true,
  memoryMb: 4096,
  systemMemoryMb: 16384,
  windowWidth: 854,
  windowHeight: 480,
  fullscreen: false,
  jvmArgs: null,
  useVersionJvmArgs: true,
  server: null,
  animations: "on",
  locale: "ru",
};

const sampleBuild: BuildStatus = {
  state: "ready",
  totalFiles: 412,
  missingFiles: 0,
  minecraftVersion: "1.20.1",
  loader: "fabric",
  loaderVersion: "0.16.10",
  version: null,
  changelog: null,
};

const sampleServer: ServerStatus = {
  address: "play.thornvale.example",
  online: true,
  players: 23,
  maxPlayers: 120,
  sample: ["Aldric", "Mirela", "Tobin"],
  latencyMs: 38,
  motd: "Thornvale",
  favicon: null,
};

const sampleNews: NewsPost[] = [
  {
    id: "news-3",
    title: "Winter festival on Thornvale",
    excerpt: null,
    content: "## Programme\n\n- Ice maze on the market square\n- **Lantern** parade on Saturday\n\nSee you there.",
    imageUrl: null,
    publishedAt: "2026-12-10T18:00:00Z",
  },
  {
    id: "news-2",
    title: "Launcher 1.0.7",
    excerpt: null,
    content: "Faster start and a clearer launch panel.",
    imageUrl: null,
    publishedAt: "2026-12-01T12:00:00Z",
  },
  { id: "news-1", title: "Server maintenance on Sunday", excerpt: null, content: null, imageUrl: null, publishedAt: "2026-11-28T09:00:00Z" },
];

/** The mock's answers, held to the command contract: a name or answer the back end would not give fails the type check. */
type MockAnswers = { [K in AppCommandName]?: (args: CommandArgs<K>) => CommandAnswer<K> };

function defaultHandlers(): Map<string, Handler> {
  let settings = { ...sampleSettings };
  const answers: MockAnswers = {
    account_state: () => sampleAccount,
    account_refresh: () => sampleAccount,
    account_sign_in: () => sampleAccount,
    account_sign_out: () => null,
    build_status: () => sampleBuild,
    settings_get: () => settings,
    settings_set: (args) => {
      const patch = args.patch ?? {};
      settings = { ...settings, ...patch, systemMemoryMb: settings.systemMemoryMb };
      return settings;
    },
    logs_tail: () => [
      "2026-12-14T10:00:00Z INFO velmora_lib: velmora starting version=1.0.7",
      "2026-12-14T10:00:01Z INFO velmora_lib::sync::runtime: runtime sync finished downloaded=0 reused=412 total=412",
    ],
    logs_share: () => "https://mclo.gs/mock",
    server_status: () => sampleServer,
    launch_start: () => null,
    launch_cancel: () => null,
    launch_stop_game: () => null,
    launcher_update_check: () => null,
    launcher_update_install: () => null,
    window_show: () => null,
    window_minimize: () => null,
    window_toggle_maximize: () => null,
    window_close: () => null,
    window_set_progress: () => null,
    window_material: () => "none",
    news_list: () => sampleNews,
    mods_list: () => [],
    java_list: () => [],
    java_rescan: () => [],
    open_folder: () => null,
    screenshots_list: () => [],
    skins_list: () => [],
  };
  return new Map(Object.entries(answers) as Array<[string, Handler]>);
}

/** The commands the mock answers by itself (the rest fail as unknown until a test scripts them). */
export function mockAnsweredCommands(): string[] {
  return [...defaultHandlers().keys()];
}

export function createMockHost(): MockHost {
  const calls: MockCall[] = [];
  const handlers = defaultHandlers();
  const queued = new Map<string, Outcome[]>();
  const deferred = new Map<string, Array<Promise<unknown>>>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();

  const ipc: VelmoraIpc = {
    invoke(name, args = {}) {
      calls.push({ name, args, at: performance.now() });
      const waiting = deferred.get(name)?.shift();
      if (waiting) return waiting;
      const next = queued.get(name)?.shift();
      if (next) return "error" in next ? Promise.reject(next.error) : Promise.resolve(next.value);
      const handler = handlers.get(name);
      if (!handler) {
        // Window-shell services answer quietly; unknown application commands fail as the shell's would.
        return name.startsWith("plugin:") ? Promise.resolve(null) : Promise.reject(`command ${name} not found`);
      }
      try {
        return Promise.resolve(handler(args));
      } catch (error) {
        return Promise.reject(String(error));
      }
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(handler);
      return Promise.resolve(() => set.delete(handler));
    },
    config: {},
  };

  const control: MockControl = {
    calls,
    callsOf: (name) => calls.filter((call) => call.name === name),
    reply(name, value) {
      handlers.set(name, typeof value === "function" ? (value as Handler) : () => value);
    },
    reject(name, text) {
      handlers.set(name, () => {
        throw text;
      });
    },
    queue(name, ...outcomes) {
      queued.set(name, [...(queued.get(name) ?? []), ...outcomes]);
    },
    defer(name) {
      let resolve: (value: unknown) => void = () => {};
      let reject: (reason: unknown) => void = () => {};
      const answer = new Promise<unknown>((onValue, onError) => {
        resolve = onValue;
        reject = onError;
      });
      // Settling before the call arrives must not count as an unhandled rejection.
      answer.catch(() => {});
      deferred.set(name, [...(deferred.get(name) ?? []), answer]);
      return { resolve: (value) => resolve(value), reject: (text) => reject(text) };
    },
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
  };
  return { ipc, control };
}

/** The stand-in for a page outside the shell; tests script it through `window.__VELMORA_MOCK__`. */
export function installMock(): MockHost {
  const host = createMockHost();
  window.__VELMORA_MOCK_SETUP__?.(host.control);
  window.__VELMORA_MOCK__ = host.control;
  return host;
}
