import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, test } from "vitest";
import { buildCatalogue, catalogue } from "./catalogue";
import { namedKeys, otherKeyCounts } from "./catalogueKeys.fixture";

const sourceRoot = join(__dirname, "..");

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.tsx?$/.test(name) && !/\.(test|fixture)\.tsx?$/.test(name) && !name.startsWith("catalogue") ? [path] : [];
  });
}

// Keys that reach the interface from the back end or are built at run time.
const keysFromOutside = [
  "ui.launch.feedback.checking_access",
  "ui.launch.feedback.preparing_minecraft",
  "ui.launch.feedback.updating_build",
  "ui.launch.feedback.build_updated",
  "ui.launch.feedback.preparing_local",
  "ui.launch.feedback.starting_game",
  "ui.launch.feedback.java_failed",
  "ui.launch.feedback.failed",
  "ui.launch.feedback.cancelled",
  "ui.launch.status.sign_in",
  "ui.launch.status.pass",
  "ui.launch.status.disabled",
  "ui.launch.status.blocked",
  "ui.onboarding.nickname.finish_required",
  "ui.settings.folders.game",
  "ui.settings.folders.logs",
  "ui.settings.folders.launcher",
];

// Texts added on top of the 393: a log share whose upload or whose copy failed says which of the two failed.
const addedKeys = ["ui.logs.share.upload_failed", "ui.logs.share.copy_failed"];

describe("message catalogue", () => {
  test("both tables hold the same keys in the same order, each with a text", () => {
    expect(Object.keys(catalogue.ru)).toEqual(Object.keys(catalogue.en));
    for (const table of [catalogue.ru, catalogue.en]) {
      for (const [key, text] of Object.entries(table)) {
        expect(text.trim(), key).not.toBe("");
        expect(text, key).not.toMatch(/[\r\n]/);
      }
    }
  });

  test("the tables hold the 393 keys: every named key in order, and the others in their families", () => {
    const keys = Object.keys(catalogue.en).filter((key) => !addedKeys.includes(key));
    expect(Object.keys(catalogue.en).filter((key) => addedKeys.includes(key))).toEqual(addedKeys);
    expect(keys).toHaveLength(393);
    expect(keys.filter((key) => namedKeys.includes(key))).toEqual(namedKeys);
    const others = keys.filter((key) => !namedKeys.includes(key));
    const family = (key: string) =>
      key.startsWith("generic.") ? "generic" : key.split(".").slice(0, 2).join(".");
    const counts: Record<string, number> = {};
    for (const key of others) counts[family(key)] = (counts[family(key)] ?? 0) + 1;
    expect(counts).toEqual(otherKeyCounts);
    // Dotted lower-case words, except four older keys with capitals.
    expect(keys.filter((key) => !/^[a-z0-9_]+(\.[a-z0-9_]+)+$/.test(key))).toHaveLength(4);
    expect(keys.filter((key) => !/^[a-zA-Z0-9_]+(\.[a-zA-Z0-9_]+)+$/.test(key))).toEqual([]);
  });

  test("only the three texts meant to be shared are the same in both languages", () => {
    const same = Object.keys(catalogue.en).filter((key) => catalogue.en[key] === catalogue.ru[key] && !key.startsWith("ui.wardrobe.skin."));
    expect(same).toEqual(["ui.launcher_update.title", "ui.settings.runtime.row", "ui.settings.window.default"]);
  });

  test("every key the sources name, and every key from outside, is in the tables", () => {
    const used = new Set(keysFromOutside);
    for (const file of sourceFiles(sourceRoot)) {
      for (const match of readFileSync(file, "utf8").matchAll(/["'`](ui\.[a-z0-9_.]+[a-z0-9_])["'`]/g)) used.add(match[1]);
    }
    const missing = [...used].filter((key) => !(key in catalogue.en));
    expect(missing).toEqual([]);
    expect(used.size).toBeGreaterThan(keysFromOutside.length);
  });

  test("site and paste host names are written into their texts", () => {
    const built = buildCatalogue({ site: "site.test", paste: "paste.test" });
    expect(built.en["ui.accounts.step.site"]).toBe("Velmora opens site.test in your usual browser.");
    expect(built.ru["ui.logs.share.copied_link"]).toBe("Ссылка на лог скопирована · paste.test");
    expect(built.en["ui.logs.share.tooltip"]).toBe("Upload the log to paste.test and copy the link");
  });
});
