// The wardrobe, settings, mods and screenshots screens in Chromium against the real back end (velmora-headless) and
// the local community site.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser, Page } from "playwright-core";
import { control } from "../headless/support.mjs";
import { startSite, type Site } from "../site/server.mjs";
import { HeadlessHost } from "./headless-host";
import { launchChromium, png, serveDist, type StaticSite } from "./support";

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

const toasts = (page: Page) => page.locator('[role="status"]').allTextContents();

async function signedInPage(host: HeadlessHost): Promise<Page> {
  const page = await host.openPage(browser, dist.origin, { locale: "en-US" });
  await page.evaluate(() => localStorage.setItem("velmora.locale", "en"));
  await page.reload();
  await page.waitForSelector(".launcher-account:not([disabled])");
  // The local site approves a device code by itself at the second poll.
  await page.evaluate(() => window.__VELMORA_IPC__?.invoke("account_sign_in"));
  await page.waitForFunction(() => window.__VELMORA_STORE__?.getState().account !== null);
  await page.waitForFunction(() => !document.documentElement.classList.contains("brand-reveal-active"));
  return page;
}

async function goTo(page: Page, label: string): Promise<void> {
  await page.getByRole("button", { name: label, exact: true }).click();
  // The page switch is over; endless ones (a tile's loading pulse) do not count.
  await page.waitForFunction(() =>
    document.getAnimations().every((animation) => animation.effect?.getComputedTiming().iterations === Infinity),
  );
}

describe("screens against velmora-headless", () => {
  test("wardrobe: presets from the site, a slim import, equip and delete of the upload", async () => {
    await control(site, "POST", "/__control/reset");
    const host = await HeadlessHost.start({ site });
    try {
      const page = await signedInPage(host);
      await goTo(page, "Wardrobe");
      await page.getByRole("button", { name: "Lady Dorav" }).waitFor();

      const slim = png(64, 64, (x, y) => (x === 54 && y >= 20 && y <= 31 ? [0, 0, 0, 0] : [30, 160, 90, 255]));
      await page.getByTestId("skin-file").setInputFiles({ name: "Forest Scout.png", mimeType: "image/png", buffer: slim });
      await page.getByRole("button", { name: "Forest Scout" }).waitFor();
      expect(await toasts(page)).toContain('Imported "Forest Scout".');
      const uploads = ((await control(site, "GET", "/__control/requests")).body as Array<{
        method: string;
        path: string;
        body: { name?: string; model?: string } | null;
      }>).filter((request) => request.method === "POST" && request.path === "/api/v1/launcher/skins");
      expect(uploads.map((request) => [request.body?.name, request.body?.model])).toEqual([["Forest Scout", "slim"]]);

      await page.getByRole("button", { name: "Use" }).click();
      await expect.poll(() => toasts(page)).toContain('Equipped "Forest Scout" for Aster.');
      expect(await page.getByRole("button", { name: "Selected" }).isDisabled()).toBe(true);

      await page.getByRole("button", { name: /Delete skin/ }).click();
      await page.getByRole("button", { name: "Yes, delete" }).click();
      await expect.poll(() => toasts(page)).toContain('Deleted "Forest Scout".');
      expect(await page.getByRole("button", { name: "Forest Scout" }).count()).toBe(0);
      expect(await page.getByText("No skins here yet").count()).toBe(1);
    } finally {
      await host.close();
    }
  });

  test("settings: writes reach config.json, and a refused write says so instead of a success", async () => {
    await control(site, "POST", "/__control/reset");
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-settings-"));
    const host = await HeadlessHost.start({ site, dir });
    try {
      const page = await signedInPage(host);
      await goTo(page, "Settings");
      await page.getByLabel("Width").fill("1920");
      await page.getByLabel("Height").fill("1080");
      await page.getByRole("button", { name: "Apply" }).click();
      await expect.poll(() => toasts(page)).toContain("Minecraft window size set to 1920x1080.");
      const settingsFile = path.join(dir, "AppData", "Velmora", "shared data", "config.json");
      const stored = () => JSON.parse(fs.readFileSync(settingsFile, "utf8")) as Record<string, unknown>;
      expect([stored().windowWidth, stored().windowHeight]).toEqual([1920, 1080]);
      const memory = Number(stored().memoryMb);
      await page.getByRole("slider", { name: "Memory" }).focus();
      await page.keyboard.press("ArrowRight");
      await expect.poll(() => stored().memoryMb).toBe(memory + 512);

      // A folder where the settings file belongs cannot be replaced (even by root): the write fails and the page says
      // why.
      fs.rmSync(settingsFile);
      fs.mkdirSync(path.join(settingsFile, "blocker"), { recursive: true });
      try {
        await page.getByRole("switch", { name: "Full screen" }).click();
        await expect
          .poll(async () => (await toasts(page)).some((text) => text.startsWith("Could not save the settings:")))
          .toBe(true);
        expect(await toasts(page)).not.toContain("Minecraft will start in full screen.");
        expect(await page.getByRole("switch", { name: "Full screen" }).getAttribute("aria-checked")).toBe("false");
      } finally {
        fs.rmSync(settingsFile, { recursive: true, force: true });
      }
    } finally {
      await host.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test("mods: a switch is kept in disabled-mods.txt", async () => {
    await control(site, "POST", "/__control/reset");
    await control(site, "POST", "/__control/build/scenario?name=community");
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-mods-"));
    const host = await HeadlessHost.start({
      site,
      dir,
      env: { VELMORA_MODRINTH_API_BASE_URL: `${site.baseUrl}/build/modrinth/v2` },
    });
    try {
      const page = await host.openPage(browser, dist.origin, { locale: "en-US" });
      await page.evaluate(() => localStorage.setItem("velmora.locale", "en"));
      await page.reload();
      await page.waitForSelector(".launcher-account:not([disabled])");
      await page.waitForFunction(() => !document.documentElement.classList.contains("brand-reveal-active"));
      await goTo(page, "Mods");
      const enabled = page.locator('[role="switch"][aria-checked="true"]').first();
      const name = (await enabled.getAttribute("aria-label")) ?? "";
      const disabledFile = path.join(dir, "AppData", "Velmora", "game data", "config", "optionalmods", "disabled-mods.txt");
      const lines = () => (fs.existsSync(disabledFile) ? fs.readFileSync(disabledFile, "utf8").split("\n").filter(Boolean) : []);
      const before = lines();
      await enabled.click();
      await expect.poll(() => toasts(page)).toContain(`Disabled ${name}.`);
      expect(lines().length).toBe(before.length + 1);
      await page.locator(`[role="switch"][aria-label="${name}"]`).click();
      await expect.poll(() => toasts(page)).toContain(`Enabled ${name}.`);
      expect(lines()).toEqual(before);
    } finally {
      await host.close();
      await control(site, "POST", "/__control/build/scenario?name=");
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test("screenshots: save as writes the chosen file, delete removes it and closes the viewer", async () => {
    await control(site, "POST", "/__control/reset");
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-shots-"));
    const folder = path.join(dir, "AppData", "Velmora", "game data", "screenshots");
    fs.mkdirSync(folder, { recursive: true });
    const shots = ["2026-12-13_20.15.00.png", "2026-12-14_09.30.00.png"].map((name, index) => {
      const bytes = png(320, 180, (x) => [x % 256, 90 + index * 80, 140, 255]);
      fs.writeFileSync(path.join(folder, name), bytes);
      return { name, bytes };
    });
    const host = await HeadlessHost.start({ site, dir });
    try {
      const page = await host.openPage(browser, dist.origin, { locale: "en-US" });
      await page.evaluate(() => localStorage.setItem("velmora.locale", "en"));
      await page.reload();
      await page.waitForSelector(".launcher-account:not([disabled])");
      await page.waitForFunction(() => !document.documentElement.classList.contains("brand-reveal-active"));
      await goTo(page, "Screenshots");
      await page.locator(`[data-shot="${shots[0].name}"] img`).waitFor();
      await page.getByRole("button", { name: `Open: ${shots[0].name.replace(/\.png$/, "")}` }).click();
      const viewer = page.getByRole("dialog");
      await viewer.locator("img").waitFor();

      const target = path.join(dir, "saved copy.png");
      host.saveDialogAnswer = target;
      await viewer.getByRole("button", { name: "Save as…" }).click();
      await expect.poll(() => toasts(page)).toContain(`Saved to ${target}`);
      expect(fs.readFileSync(target).equals(shots[0].bytes)).toBe(true);
      // The toast leaves the viewer's buttons and its title free.
      const covered = await page.evaluate(() => {
        const stack = document.querySelector("[role=status]")?.parentElement?.getBoundingClientRect();
        const viewer = document.querySelector("[data-testid=screenshot-viewer]");
        if (!stack || !viewer) return ["no toast or viewer"];
        const title = viewer.querySelector(".text-ink-title");
        return [...viewer.querySelectorAll("button"), ...(title ? [title] : [])]
          .filter((element) => {
            const box = element.getBoundingClientRect();
            return box.left < stack.right && stack.left < box.right && box.top < stack.bottom && stack.top < box.bottom;
          })
          .map((element) => element.textContent || element.getAttribute("title"));
      });
      expect(covered).toEqual([]);

      await viewer.getByRole("button", { name: "Delete" }).click();
      await viewer.getByRole("button", { name: "Yes, delete" }).click();
      await expect.poll(() => toasts(page)).toContain("Screenshot deleted.");
      expect(fs.existsSync(path.join(folder, shots[0].name))).toBe(false);
      expect(await page.getByRole("dialog").count()).toBe(0);
      expect(await page.locator("[data-shot]").count()).toBe(1);
    } finally {
      await host.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
  test("at the 1000×640 minimum: 60 real shots in the viewer and the wardrobe's panel fit the window", async () => {
    await control(site, "POST", "/__control/reset");
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-fit-"));
    const folder = path.join(dir, "AppData", "Velmora", "game data", "screenshots");
    fs.mkdirSync(folder, { recursive: true });
    const bytes = png(1920, 1080, (x, y) => [(x >> 4) % 256, 90, (y >> 3) % 256, 255]);
    for (let index = 0; index < 60; index++) {
      fs.writeFileSync(path.join(folder, `2026-12-14_10.${String(index).padStart(2, "0")}.00.png`), bytes);
    }
    const host = await HeadlessHost.start({ site, dir });
    try {
      const page = await host.openPage(browser, dist.origin, { locale: "en-US", viewport: { width: 1000, height: 640 } });
      await page.evaluate(() => localStorage.setItem("velmora.locale", "en"));
      await page.reload();
      await page.waitForSelector(".launcher-account:not([disabled])");
      await page.evaluate(() => window.__VELMORA_IPC__?.invoke("account_sign_in"));
      await page.waitForFunction(() => window.__VELMORA_STORE__?.getState().account !== null);
      await page.waitForFunction(() => !document.documentElement.classList.contains("brand-reveal-active"));
      const within = async (selector: string) =>
        page.evaluate((query) => {
          return [...document.querySelectorAll(query)].map((node) => {
            const box = node.getBoundingClientRect();
            return box.left >= 0 && box.top >= 0 && box.right <= innerWidth && box.bottom <= innerHeight;
          });
        }, selector);

      await goTo(page, "Screenshots");
      expect(await page.locator("[data-shot]").count()).toBe(60);
      await page.locator("[data-shot]").last().scrollIntoViewIfNeeded();
      await page.locator("[data-shot]").last().getByRole("button", { name: /^Open/ }).click();
      const image = page.getByRole("dialog").locator("img");
      await image.waitFor();
      await page.waitForFunction(() => (document.querySelector("[role=dialog] img") as HTMLImageElement | null)?.complete);
      const box = await image.boundingBox();
      expect(box && box.height / 640).toBeGreaterThanOrEqual(0.4);
      expect(await within("[role=dialog] img, [data-testid=screenshot-viewer] button")).not.toContain(false);
      await page.keyboard.press("Escape");

      await goTo(page, "Wardrobe");
      await page.getByRole("button", { name: "Lady Dorav" }).waitFor();
      await expect.poll(() => page.getByRole("button", { name: "Walk" }).isEnabled(), { timeout: 15_000 }).toBe(true);
      expect(await within("[data-testid=skin-drop] button, [data-testid=skin-preview]")).not.toContain(false);
    } finally {
      await host.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }, 90_000);
});
