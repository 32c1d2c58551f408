import { createServer, type Server } from "node:http";
import { existsSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";
import { chromium, type Browser, type Page } from "playwright-core";

export const distDir = fileURLToPath(new URL("../../ui/dist/", import.meta.url));
export const artifactsDir = fileURLToPath(new URL("./artifacts/", import.meta.url));

// The window shell serves the page with this policy; serving it here catches inline scripts.
const policy =
  "default-src 'self'; img-src 'self' data: blob: https:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost https:";

const mimeTypes: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".webp": "image/webp",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
};

export interface StaticSite {
  origin: string;
  close(): Promise<void>;
}

/** Serves the built interface on 127.0.0.1 (an unknown path gets index.html, as the shell does). */
export async function serveDist(): Promise<StaticSite> {
  if (!existsSync(join(distDir, "index.html"))) throw new Error(`no built interface in ${distDir}: run "npm run build" in ui/ first`);
  const server: Server = createServer(async (request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    const file = path === "/" || !extname(path) ? "index.html" : path.slice(1);
    try {
      const body = await readFile(join(distDir, file));
      response.writeHead(200, {
        "Content-Type": mimeTypes[extname(file)] ?? "application/octet-stream",
        "Content-Security-Policy": policy,
      });
      response.end(body);
    } catch {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  if (!address || typeof address === "string") throw new Error("no server address");
  return {
    origin: `http://127.0.0.1:${address.port}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

// Resolves once every animation and transition on the page that ends has ended (endless ones are passed over): waits
// on the animations' own `finished` promises, never on a clock.
export function animationsSettled(page: Page): Promise<void> {
  return page.evaluate(async () => {
    const ending = document.getAnimations().filter((animation) => animation.effect?.getComputedTiming().iterations !== Infinity);
    await Promise.all(ending.map((animation) => animation.finished.catch(() => undefined)));
  });
}

export const chromiumFlags = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-quic",
];

export function launchChromium(): Promise<Browser> {
  return chromium.launch({ executablePath: "/usr/bin/chromium", args: chromiumFlags });
}

export interface OpenedPage {
  page: Page;
  /** Console errors and policy violations seen so far. */
  problems: string[];
}

/**
 * Opens the interface against the development mock. `setup` runs in the page before the first
 * command and receives the mock's control object (see ui/src/host/mock.ts).
 */
export async function openInterface(
  browser: Browser,
  origin: string,
  options: { setup?: string; locale?: string; beforeLoad?: (page: Page) => Promise<unknown> } = {},
): Promise<OpenedPage> {
  const context = await browser.newContext({
    viewport: { width: 1180, height: 720 },
    locale: options.locale ?? "en-US",
  });
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("console", (message) => {
    // Failed loads are reported with their address below.
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) problems.push(message.text());
  });
  page.on("response", (response) => {
    const url = new URL(response.url());
    if (response.status() >= 400 && url.pathname !== "/favicon.ico") problems.push(`${response.status()} ${url.pathname}`);
  });
  page.on("pageerror", (error) => problems.push(String(error)));
  if (options.setup) {
    await page.addInitScript(`window.__VELMORA_MOCK_SETUP__ = ${options.setup};`);
  }
  await options.beforeLoad?.(page);
  await page.goto(`${origin}/?mock`);
  return { page, problems };
}

// A PNG (RGBA, no filtering) with the pixels a function gives.
export function png(width: number, height: number, pixel: (x: number, y: number) => [number, number, number, number]): Buffer {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes: Buffer) => {
    let c = 0xffffffff;
    for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type: string, data: Buffer) => {
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([length, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8);
  const rows = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) rows.set(pixel(x, y), y * (width * 4 + 1) + 1 + x * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}


/**
 * Stands in for the window shell in a page opened without ?mock (so the page runs as hosted, with its own tooltips):
 * pass it to `page.addInitScript` with the answers by command name. Other commands answer null; the account, build
 * and server status fail as offline. While `window.__holdReads` is true, `screenshots_read` waits until
 * `window.__releaseReads()`.
 */
export function scriptedShell(answers: Record<string, unknown>): void {
  type Held = Window & { __holdReads?: boolean; __releaseReads?: () => void };
  const held: Array<() => void> = [];
  const page = window as Held;
  page.__releaseReads = () => {
    page.__holdReads = false;
    for (const release of held.splice(0)) release();
  };
  localStorage.setItem("velmora.locale", "en");
  window.__VELMORA_IPC__ = {
    invoke(name, _args = {}) {
      if (name === "account_state" || name === "build_status" || name === "server_status") return Promise.reject("offline");
      const answer = name in answers ? answers[name] : null;
      if (name === "screenshots_read" && page.__holdReads) return new Promise((resolve) => held.push(() => resolve(answer)));
      return Promise.resolve(answer);
    },
    listen: () => Promise.resolve(() => {}),
    config: {},
  };
}

/** Settings with animations off, so no brand reveal or page transition stands between a test and the page. */
export const quietSettings = {
  javaPath: null, javaAuto: true, memoryMb: 4096, systemMemoryMb: 16384, windowWidth: 854, windowHeight: 480,
  fullscreen: false, jvmArgs: null, useVersionJvmArgs: true, server: null, animations: "off", locale: "en",
};
