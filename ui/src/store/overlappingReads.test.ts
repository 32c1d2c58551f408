import { beforeEach, describe, expect, test } from "vitest";
import { type MockControl, sampleAccount } from "../host/mock";
import type { AccountSummary, BuildStatus } from "../host/types";
import { freshStore, settle, type LauncherStoreApi } from "../testing/fakeHost";

let control: MockControl;
let store: LauncherStoreApi;
const state = () => store.getState();

beforeEach(async () => {
  ({ control, store } = await freshStore());
});

const build = (version: string): BuildStatus => ({
  state: "ready",
  totalFiles: 1,
  missingFiles: 0,
  minecraftVersion: "1.21.1",
  loader: "NeoForge",
  loaderVersion: null,
  version,
  changelog: null,
});

async function account(nickname: string): Promise<AccountSummary> {
  return { ...sampleAccount, nickname };
}

describe("overlapping build reads apply only the newest answer", () => {
  test.each([
    ["newer answers first: the older one is dropped", [1, 0], "new"],
    ["answers in order: the newer one ends up shown", [0, 1], "new"],
  ])("%s", async (_name, order, shown) => {
    const answers = [control.defer("build_status"), control.defer("build_status")];
    const reads = [state().refreshBuild(), state().refreshBuild()];
    await settle();
    const values = [build("old"), build("new")];
    for (const index of order) {
      answers[index].resolve(values[index]);
      await settle();
    }
    await Promise.all(reads);
    expect(state().build?.version).toBe(shown);
  });

  test("the start-up read loses to a later check that answered first, and to a build event", async () => {
    const startup = control.defer("build_status");
    control.defer("account_state").resolve(null);
    const booting = state().bootstrap();
    await settle();
    control.reply("build_status", build("checked"));
    await state().refreshBuild();
    startup.resolve(build("startup"));
    await booting;
    expect(state().build?.version).toBe("checked");

    const late = control.defer("build_status");
    const check = state().refreshBuild();
    await settle();
    control.emit("build://status", build("event"));
    late.resolve(build("stale"));
    await check;
    expect(state().build?.version).toBe("event");
  });
});

describe("overlapping account checks apply only the newest answer", () => {
  test("an older answer or failure after a newer answer changes nothing", async () => {
    const older = control.defer("account_refresh");
    const newer = control.defer("account_refresh");
    const failing = control.defer("account_refresh");
    const first = state().refreshAccount();
    const second = state().refreshAccount();
    await settle();
    newer.resolve(await account("Newer"));
    await second;
    older.resolve(await account("Older"));
    await first;
    expect(state().account?.nickname).toBe("Newer");

    // A check that fails after a newer one answered is stale: it neither marks the account nor rejects.
    control.reply("account_refresh", await account("Fourth"));
    const third = state().refreshAccount();
    await state().refreshAccount();
    failing.reject("network down");
    await expect(third).resolves.toBeUndefined();
    expect(state().accountLoadFailed).toBe(false);
    expect(state().account?.nickname).toBe("Fourth");
  });

  test("the start-up's background check loses to a newer check that answered first", async () => {
    control.reply("account_state", await account("Stored"));
    const background = control.defer("account_refresh");
    await state().bootstrap();
    control.reply("account_refresh", await account("Checked"));
    await state().refreshAccount();
    background.resolve(await account("Background"));
    await settle();
    expect(state().account?.nickname).toBe("Checked");
  });

  test("a failed newest check still marks the account and rejects", async () => {
    control.reject("account_refresh", "network down");
    await expect(state().refreshAccount()).rejects.toBe("network down");
    expect(state().accountLoadFailed).toBe(true);
  });
});
