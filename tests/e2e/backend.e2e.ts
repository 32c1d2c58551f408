// The launch and accounts screens in Chromium against the real back end (velmora-headless) and the local
// community site.
import fs from "node:fs";
import https from "node:https";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { control, notImplemented } from "../headless/support.mjs";
import { startSite, type Site } from "../site/server.mjs";
import { HeadlessHost } from "./headless-host";
import { launchChromium, serveDist, type StaticSite } from "./support";

let site: Site;
let dist: StaticSite;
let browser: Browser;

beforeAll(async () => {
  site = await startSite();
  dist = await serveDist();
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await dist?.close();
  await site?.close();
});

/** A page of the site, as the player's browser would open it. */
function visit(address: string): Promise<string> {
  return new Promise((resolve, reject) => {
    https
      .get(address, { ca: site.ca }, (response) => {
        let body = "";
        response.setEncoding("utf8");
        response.on("data", (chunk: string) => (body += chunk));
        response.on("end", () => resolve(body));
      })
      .on("error", reject);
  });
}

const requestsTo = async (method: string, route: string) =>
  ((await control(site, "GET", "/__control/requests")).body as Array<{ method: string; path: string }>).filter(
    (request) => request.method === method && request.path === route,
  );

async function ready(page: Page): Promise<void> {
  await page.waitForSelector(".launcher-account:not([disabled])");
  await page.waitForFunction(() => !document.documentElement.classList.contains("brand-reveal-active"));
}

/** Connects the account on the accounts screen: the code shows, the player approves it on the site. */
async function signInOnAccountsScreen(page: Page, host: HeadlessHost): Promise<void> {
  await page.click(".accounts-connect-button");
  const code = (await (await page.waitForSelector(".accounts-code")).textContent()) ?? "";
  expect(code).toMatch(/^[0-9A-F]{4}-[0-9A-F]{4}$/);
  expect(await page.isDisabled(".accounts-connect-button")).toBe(true);
  const [confirmPage] = host.backendOpened();
  expect(confirmPage).toBe(`${site.baseUrl}/launcher/connect?code=${code}`);
  expect(await visit(confirmPage)).toContain(`Launcher connected with code ${code}.`);
  await page.waitForSelector(".accounts-view", { timeout: 20_000 });
}

const panel = (page: Page) =>
  page.$eval(".daily-controls", (node) => ({
    state: (node as HTMLElement).dataset.state,
    action: node.querySelector<HTMLElement>(".daily-primary-action")?.dataset.action,
    label: node.querySelector(".daily-primary-action")?.textContent,
  }));

describe("screens against velmora-headless", () => {
  test("device sign-in from the accounts screen, the account on both screens, refresh at start-up and sign-out", async () => {
    await control(site, "POST", "/__control/reset");
    const host = await HeadlessHost.start({ site });
    try {
      const page = await host.openPage(browser, dist.origin);
      await ready(page);

      // Signed out: the launch panel asks to connect and leads to the accounts screen.
      expect(await page.textContent(".launcher-account")).toBe("Connect account");
      expect(await panel(page)).toEqual({ state: "signedOut", action: "account", label: "Connect account" });
      expect(await page.textContent(".daily-state-detail")).toBe(`Sign in to ${new URL(site.baseUrl).hostname} and approve this launcher.`);
      await page.click(".daily-primary-action");
      await page.waitForSelector('main[data-page="accounts"] .accounts-connect');

      // The code arrives, the player approves it on the site, the account view follows.
      await signInOnAccountsScreen(page, host);

      const view = await page.evaluate(() => ({
        heading: document.querySelector(".accounts-title")?.textContent,
        discord: document.querySelector(".accounts-discord")?.textContent,
        access: document.querySelector(".accounts-access-text")?.textContent,
        tone: document.querySelector<HTMLElement>(".accounts-access-text")?.dataset.tone,
        avatar: document.querySelector<HTMLImageElement>(".accounts-avatar img")?.src,
        header: document.querySelector(".launcher-account")?.textContent,
      }));
      expect(view).toEqual({
        heading: "Aster",
        discord: "Discord: Aster of Thornvale",
        access: "Game pass active",
        tone: "success",
        avatar: `${site.baseUrl}/avatars/402918475610234881/a_5e1f0c2d9b8a7364.gif?size=128`,
        header: "Aster",
      });
      // The avatar and the equipped skin come from the site.
      await page.waitForFunction(() => document.querySelector<HTMLImageElement>(".accounts-avatar img")?.complete);
      expect(await page.$eval(".accounts-avatar img", (image) => (image as HTMLImageElement).naturalWidth)).toBe(128);
      await page.waitForSelector(".launcher-skin-face canvas:not([hidden])");

      // The account's one server is the default one: no name, the copy button names its address.
      await page.click(".launcher-brand");
      await page.waitForSelector('main[data-page="launch"] .daily-controls');
      expect(await page.$(".daily-server-name")).toBeNull();
      expect(await page.getAttribute(".daily-server-players", "title")).toBe(`Copy server address: ${host.config.defaultServerAddress}`);
      // Access is allowed now; what the panel shows next depends on the build status.
      const build = await host.backend.request("build_status");
      expect(build.ok, build.error).toBe(true);
      const expected = (build.value as { state: string }).state;
      await page.waitForFunction((state) => document.querySelector<HTMLElement>(".daily-controls")?.dataset.state === state, expected);

      // Start-up reads the stored account and refreshes it in the background.
      const profileReads = (await requestsTo("GET", "/api/v1/launcher/profile")).length;
      await page.reload();
      await ready(page);
      expect(await page.textContent(".launcher-account")).toBe("Aster");
      await expect.poll(async () => (await requestsTo("GET", "/api/v1/launcher/profile")).length).toBeGreaterThan(profileReads);

      // Sign-out from the account view returns both screens to signed out.
      await page.click(".launcher-account");
      await page.waitForSelector(".accounts-view");
      await page.click("text=Sign out");
      await page.waitForSelector(".accounts-connect");
      expect(await page.textContent(".launcher-account")).toBe("Connect account");
      expect((await host.backend.request("account_state")).value).toBeNull();
      expect(host.callsOf("account_sign_out")).toHaveLength(1);
    } finally {
      await host.close();
    }
  });

  test("a session the site has ended: the start-up refresh signs out, both screens ask to connect (in Russian)", async () => {
    await control(site, "POST", "/__control/reset");
    const host = await HeadlessHost.start({ site });
    try {
      const signIn = await host.backend.request("account_sign_in", {}, 30_000);
      expect(signIn.ok, String(signIn.error)).toBe(true);
      // The site forgets every token it issued.
      await control(site, "POST", "/__control/reset");
      const page = await host.openPage(browser, dist.origin, { locale: "ru-RU" });
      await ready(page);
      await page.waitForFunction(() => document.querySelector<HTMLElement>(".daily-controls")?.dataset.state === "signedOut");
      expect(await panel(page)).toEqual({ state: "signedOut", action: "account", label: "Подключить аккаунт" });
      expect(await page.textContent(".launcher-account")).toBe("Подключить аккаунт");
      await page.click(".daily-primary-action");
      await page.waitForSelector(".accounts-connect");
      expect(await page.textContent(".accounts-title")).toBe("Подключите аккаунт Thornvale");
      expect(host.callsOf("account_refresh")).toHaveLength(1);
    } finally {
      await host.close();
    }
  });

  test("signed out to a played game: sign-in by device code, Play walks the phases, the game's lines reach the log panel, its exit returns the panel to idle", async () => {
    await control(site, "POST", "/__control/reset");
    const host = await HeadlessHost.start({ site });
    try {
      // Signed out, the launch fails at once at its access check; "not implemented yet" from either fails the test.
      const launchBuilt = [await host.backend.request("build_status"), await host.backend.request("launch_start")];
      expect(launchBuilt.filter(notImplemented)).toEqual([]);
      await control(site, "POST", "/__control/launch");
      // The stand-in game prints three lines a little apart, then exits with 0.
      const gameDir = path.join(host.env.AppData, "Velmora", "game data");
      fs.mkdirSync(gameDir, { recursive: true });
      fs.writeFileSync(path.join(gameDir, "standin-game.properties"), "lines=3\ndelayMs=300\nhold=false\n");

      const page = await host.openPage(browser, dist.origin);
      await ready(page);
      await page.click(".launcher-account");
      await page.waitForSelector(".accounts-connect");
      await signInOnAccountsScreen(page, host);
      expect(await page.textContent(".launcher-account")).toBe("Aster");

      await page.click(".launcher-brand");
      await page.waitForSelector(".daily-primary-action[data-action=launch]");
      expect(await page.textContent(".daily-primary-action")).toBe("Play");
      // Nothing is installed yet: the modpack shows as an update the launch brings in.
      expect((await panel(page)).state).toBe("update");
      // The log panel is open before the game starts, so it keeps the game's own lines.
      await page.click(".launcher-tools button[aria-pressed]");
      // Every state the panel passes through, with its title and detail.
      await page.evaluate(() => {
        const seen: string[][] = [];
        (window as unknown as { __panelSeen: string[][] }).__panelSeen = seen;
        const record = () => {
          const node = document.querySelector<HTMLElement>(".daily-controls");
          if (!node) return;
          const entry = [node.dataset.state ?? "", node.querySelector(".daily-state-title")?.textContent ?? "", node.querySelector(".daily-state-detail")?.textContent ?? ""];
          if (seen.at(-1)?.join("|") !== entry.join("|")) seen.push(entry);
        };
        new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
        record();
      });
      await page.click(".daily-primary-action");
      await page.waitForFunction(() => [...document.querySelectorAll(".launcher-log-line")].some((line) => line.textContent === "Stand-in game exiting with 0"), undefined, { timeout: 90_000 });
      // The launch installed the modpack: ready, without a restart.
      await page.waitForFunction(() => document.querySelector<HTMLElement>(".daily-controls")?.dataset.state === "ready", undefined, {
        timeout: 30_000,
      });

      const seen = await page.evaluate(() => (window as unknown as { __panelSeen: string[][] }).__panelSeen);
      const titles = seen.map(([state, title]) => `${state}:${title}`).filter((entry, index, all) => entry !== all[index - 1]);
      const order = ["working:Checking access", "working:Preparing client", "working:Updating modpack", "working:Preparing game", "working:Launching game", "running:Game is running"];
      expect(titles.filter((entry) => order.includes(entry))).toEqual(order);
      // Downloads show their figures.
      expect(seen.some(([state, , detail]) => state === "working" && / \/ [\d.,]+ MB/.test(detail))).toBe(true);
      const lines = await page.$$eval(".launcher-log-line", (nodes) => nodes.map((node) => node.textContent));
      expect(lines).toEqual(expect.arrayContaining(["game line 1 of 3", "game line 2 of 3", "game line 3 of 3", "Stand-in game exiting with 0"]));
      expect(await page.textContent(".daily-primary-action")).toBe("Play");
      expect(host.callsOf("launch_start")).toHaveLength(1);
    } finally {
      await host.close();
    }
  });

  test("the news strip shows the site's posts and the reader opens one with its picture", async () => {
    const host = await HeadlessHost.start({ site });
    try {
      expect(notImplemented(await host.backend.request("news_list"))).toBe(false);
      const page = await host.openPage(browser, dist.origin);
      await ready(page);
      await page.waitForSelector(".daily-news-item");
      const items = await page.$$eval(".daily-news-item", (nodes) =>
        nodes.map((node) => [node.querySelector("time")?.getAttribute("datetime") ?? null, node.querySelector(".daily-news-title")?.textContent, node.querySelector(".daily-news-title button") !== null]),
      );
      expect(items).toEqual([
        ["2026-12-10T18:00:00Z", "Winter festival on Thornvale", true],
        ["2026-12-02T12:30:00Z", "Launcher 1.0.7", true],
        [null, "Server maintenance on Sunday", false],
      ]);
      await page.click(".daily-news-title button");
      await page.waitForFunction(() => document.querySelector<HTMLImageElement>(".daily-reader-image")?.complete);
      expect(await page.$eval(".daily-reader-image", (image) => [(image as HTMLImageElement).src, (image as HTMLImageElement).naturalWidth > 0])).toEqual([
        `${site.baseUrl}/news/images/winter.png`,
        true,
      ]);
      expect(await page.$$eval(".daily-reader-body p", (nodes) => nodes.map((node) => node.textContent))).toEqual([
        "The winter festival has begun.",
        "Visit the market square for lanterns, hot cider and the ice race track.",
      ]);
      await page.keyboard.press("Escape");
      await page.waitForSelector("dialog.daily-reader", { state: "detached" });
      await page.click("text=All news");
      expect(host.opened).toEqual([`${site.baseUrl}/news`]);
    } finally {
      await host.close();
    }
  });

  test("first run of a fresh data folder: one click on the build link opens the build information", async () => {
    const host = await HeadlessHost.start({ site });
    try {
      const page = await host.openPage(browser, dist.origin);
      await ready(page);
      // One click, as soon as the link is there; no second try.
      await page.click(".daily-build-link");
      const dialog = await page.waitForSelector("dialog.home-info[open]");
      await page.waitForFunction(() =>
        Promise.all(document.getAnimations().map((animation) => animation.finished)).then(() => true),
      );
      expect(
        await dialog.evaluate((node) => ({
          opacity: getComputedStyle(node).opacity,
          title: node.querySelector(".home-info-title")?.textContent,
          focusInside: node.contains(document.activeElement),
        })),
      ).toEqual({ opacity: "1", title: expect.stringMatching(/^(Build information|Modpack changes)$/), focusInside: true });
      await page.click(".launch-dialog-close");
      await page.waitForSelector("dialog.home-info", { state: "detached" });
    } finally {
      await host.close();
    }
  });
});
