/**
 * The real back end behind the page in Chromium.
 *
 * `HeadlessHost` runs `velmora-headless` (the back end without a window, in its own D-Bus session
 * and keyring) and stands in for the window shell towards the page: it gives every page it is
 * attached to the same `window.__VELMORA_IPC__` the shell injects (`invoke`, `listen`, `config`),
 * sends each `invoke` to the back end as one request line and each event line of the back end to
 * the page's listeners. Window-shell services ("plugin:…") are answered here the way the shell
 * answers them on a machine without a desktop: the opener records the address, notifications are
 * not permitted, the save dialog is cancelled unless a test gives an answer.
 *
 *   const site = await startSite();
 *   const host = await HeadlessHost.start({ site });
 *   const page = await host.openPage(browser, origin);   // or: await host.attach(page) before goto
 *   ...
 *   await host.close();
 *
 * Payloads travel to the page as JSON text and are parsed there; no script is built from data.
 */
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import type { Browser, BrowserContextOptions, Page } from "playwright-core";
import deployment from "../../config/deployment.json";
import { Backend, backendEnv, fakeOpener, headlessBinary, type EventLine } from "../headless/support.mjs";
import type { Site } from "../site/server.mjs";

export interface HostCall {
  name: string;
  args: Record<string, unknown>;
}

export interface HeadlessHostOptions {
  /** The local community site the back end talks to. */
  site: Site;
  /** Extra environment of the back end (after the site's own values). */
  env?: Record<string, string>;
  /** Launcher folders to reuse; a fresh scratch folder when left out (removed by `close`). */
  dir?: string;
}

// The deployment values the shell hands to the page, from the back end's environment.
function pageConfig(env: Record<string, string>): Record<string, string> {
  return {
    siteBaseUrl: env.VELMORA_SITE_BASE_URL ?? deployment.siteBaseUrl,
    defaultServerAddress: env.VELMORA_DEFAULT_SERVER_ADDRESS ?? deployment.defaultServerAddress,
    defaultServerTitle: env.VELMORA_DEFAULT_SERVER_TITLE ?? deployment.defaultServerTitle,
    discordCdnBaseUrl: env.VELMORA_DISCORD_CDN_BASE_URL ?? deployment.discordCdnBaseUrl,
    logPasteUrl: env.VELMORA_LOG_PASTE_URL ?? deployment.logPasteUrl,
  };
}

// Runs in the page before its own scripts: the shell's bridge object over two bindings.
function installBridge(config: Record<string, string>): void {
  type Binding = (name: string, argsJson: string) => Promise<string>;
  const host = window as unknown as {
    __velmoraHostInvoke: Binding;
    __velmoraHostEvent?: (name: string, payloadJson: string) => void;
  };
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  host.__velmoraHostEvent = (name, payloadJson) => {
    const payload: unknown = JSON.parse(payloadJson);
    for (const handler of [...(listeners.get(name) ?? [])]) handler(payload);
  };
  window.__VELMORA_IPC__ = {
    async invoke(name, args = {}) {
      const reply = JSON.parse(await host.__velmoraHostInvoke(name, JSON.stringify(args ?? {}))) as
        | { ok: true; value: unknown }
        | { ok: false; error: unknown };
      if (reply.ok) return reply.value;
      throw reply.error;
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(handler);
      return Promise.resolve(() => {
        set.delete(handler);
      });
    },
    config,
  };
}

export class HeadlessHost {
  /** The back end's line protocol, for requests a test makes itself and the raw event lines. */
  readonly backend: Backend;
  /** The back end's environment (launcher folders under `AppData` and `LocalAppData`). */
  readonly env: Record<string, string>;
  /** Values the page receives as `__VELMORA_IPC__.config`. */
  readonly config: Record<string, string>;
  /** Every call the attached pages made, in order, window-shell services included. */
  readonly calls: HostCall[] = [];
  /** Addresses the page asked the shell's opener to open. */
  readonly opened: string[] = [];
  /** The answer of the next save dialogs: a path, or null for a cancelled dialog. */
  saveDialogAnswer: string | null = null;

  private readonly pages = new Set<Page>();
  private readonly deliveries = new Map<Page, Promise<unknown>>();
  private readonly backendOpener: { opened(): string[] };
  private readonly scratch: string | null;

  private constructor(options: HeadlessHostOptions) {
    const binary = headlessBinary();
    if (!fs.existsSync(binary)) throw new Error(`${binary} is missing: build velmora-headless first (or set VELMORA_BUILD_DIR)`);
    this.scratch = options.dir ? null : fs.mkdtempSync(path.join(os.tmpdir(), "velmora-e2e-"));
    const dir = options.dir ?? (this.scratch as string);
    const opener = fakeOpener(dir);
    this.backendOpener = opener;
    this.env = { ...backendEnv({ site: options.site, dir, opener }), ...options.env };
    this.config = pageConfig(this.env);
    const keyringDir = path.join(dir, "keyring");
    fs.mkdirSync(keyringDir, { recursive: true });
    this.backend = new Backend({ binary, env: this.env, keyringDir });
    const readLine = this.backend.onLine.bind(this.backend);
    this.backend.onLine = (line: string) => {
      const before = this.backend.events.length;
      readLine(line);
      for (const event of this.backend.events.slice(before)) this.forward(event);
    };
  }

  /** Starts the back end; it answers once its start-up has run (the first request is answered). */
  static async start(options: HeadlessHostOptions): Promise<HeadlessHost> {
    const host = new HeadlessHost(options);
    const first = await host.backend.request("window_material", {}, 30_000);
    if (!first.ok) throw new Error(`velmora-headless did not start: ${String(first.error)}`);
    return host;
  }

  /** Addresses the back end itself opened in the browser (the device sign-in's confirmation page). */
  backendOpened(): string[] {
    return this.backendOpener.opened();
  }

  /** Gives the page the shell's bridge; call before the page loads the interface. */
  async attach(page: Page): Promise<void> {
    this.pages.add(page);
    page.once("close", () => this.pages.delete(page));
    await page.exposeBinding("__velmoraHostInvoke", (_source, name: string, argsJson: string) =>
      this.invoke(name, JSON.parse(argsJson) as Record<string, unknown>),
    );
    await page.addInitScript(installBridge, this.config);
  }

  /**
   * A new page of its own context, attached and showing the interface served at `origin`.
   * Images of the local site are served with the test CA, which Chromium does not know.
   */
  async openPage(browser: Browser, origin: string, context: BrowserContextOptions = {}): Promise<Page> {
    const opened = await browser.newContext({ viewport: { width: 1180, height: 720 }, ignoreHTTPSErrors: true, ...context });
    const page = await opened.newPage();
    await this.attach(page);
    await page.goto(`${origin}/`);
    return page;
  }

  /** Calls of one name the pages made. */
  callsOf(name: string): HostCall[] {
    return this.calls.filter((call) => call.name === name);
  }

  async close(): Promise<void> {
    await this.backend.close();
    if (this.scratch) fs.rmSync(this.scratch, { recursive: true, force: true });
  }

  // Answers as JSON text: {ok, value} or {ok: false, error}.
  private async invoke(name: string, args: Record<string, unknown>): Promise<string> {
    this.calls.push({ name, args });
    if (name.startsWith("plugin:")) return JSON.stringify(this.shellService(name, args));
    const reply = await this.backend.request(name, args, 120_000);
    return JSON.stringify(reply.ok ? { ok: true, value: reply.value ?? null } : { ok: false, error: reply.error });
  }

  private shellService(name: string, args: Record<string, unknown>): { ok: boolean; value?: unknown; error?: string } {
    switch (name) {
      case "plugin:opener|open_url":
        this.opened.push(String(args.url));
        return { ok: true, value: null };
      case "plugin:notification|is_permission_granted":
        return { ok: true, value: false };
      case "plugin:notification|request_permission":
        return { ok: true, value: "denied" };
      case "plugin:dialog|save":
        return { ok: true, value: this.saveDialogAnswer };
      case "plugin:window|start_dragging":
      case "plugin:window|internal_toggle_maximize":
        return { ok: true, value: null };
      default:
        return { ok: false, error: `${name} not allowed by ACL` };
    }
  }

  // Events reach each page in the order the back end wrote them.
  private forward(event: EventLine): void {
    const payload = JSON.stringify(event.payload ?? null);
    for (const page of this.pages) {
      const previous = this.deliveries.get(page) ?? Promise.resolve();
      const next = previous
        .then(() =>
          page.evaluate(
            ([name, json]) => (window as unknown as { __velmoraHostEvent?: (n: string, j: string) => void }).__velmoraHostEvent?.(name, json),
            [event.event, payload] as const,
          ),
        )
        .catch(() => {
          // A page that navigated or closed misses the event, as a reloading window would.
        });
      this.deliveries.set(page, next);
    }
  }
}
