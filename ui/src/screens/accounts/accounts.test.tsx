import { act, fireEvent, screen } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import { type MockControl, sampleAccount } from "../../host/mock";
import type { AccountSummary } from "../../host/types";
import { type LauncherStoreApi, render, settle, useHostedPage } from "../../testing/fakeHost";
import { accessBadge, AccountsPage } from "./AccountsPage";
import { deployment } from "../../host/config";

// A whole screen can take seconds to render on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

let control: MockControl;
let store: LauncherStoreApi;

useHostedPage((hosted) => ({ control, store } = hosted));

async function showPage(account: AccountSummary | null = null) {
  act(() => store.setState({ initialized: true, account }));
  render(<AccountsPage />);
}

async function sample(patch: Partial<AccountSummary> = {}): Promise<AccountSummary> {
  return { ...sampleAccount, ...patch };
}

const connectButton = () => document.querySelector(".accounts-connect-button") as HTMLButtonElement;
const caption = () => document.querySelector(".accounts-device .accounts-caption")?.textContent;

describe("connect view", () => {
  test("a sign-in from the connect button to the account view", async () => {
    const answer = control.defer("account_sign_in");
    control.reply("account_state", null);
    control.reply("account_refresh", null);
    await act(() => store.getState().bootstrap());
    await showPage();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Connect your Thornvale account");
    expect(caption()).toBe("Device sign-in");
    expect(connectButton().disabled).toBe(false);
    expect(connectButton().textContent).toBe("Continue in the browser");
    expect(connectButton().querySelector("svg")).not.toBeNull(); // the external-link icon
    expect([...document.querySelectorAll(".accounts-steps li")].map((li) => li.firstElementChild?.textContent)).toEqual([
      "01",
      "02",
      "03",
    ]);

    await act(async () => {
      fireEvent.click(connectButton());
      fireEvent.click(connectButton());
      await settle();
    });
    // Just started: opening, with a spinner, and a second press changes nothing.
    expect(control.callsOf("account_sign_in")).toHaveLength(1);
    expect(caption()).toBe("Device sign-in");
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("Connect through the browser");
    expect(connectButton().disabled).toBe(true);
    expect(connectButton().getAttribute("aria-busy")).toBe("true");
    expect(connectButton().textContent).toMatch(/^Opening .+\.\.\.$/);

    act(() => control.emit("account://device-auth", { userCode: "WXYZ-1234", expiresIn: 600 }));
    expect(caption()).toBe("Your code");
    expect(document.querySelector(".accounts-code")?.textContent).toBe("WXYZ-1234");
    expect(connectButton().textContent).toBe("Waiting for confirmation…");
    expect(connectButton().disabled).toBe(true);
    expect(connectButton().querySelector("svg")).toBeNull();

    const account = await sample({ nickname: "Mirela" });
    act(() => control.emit("account://changed", account));
    await act(async () => answer.resolve(account));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Mirela");
    expect(store.getState().toasts).toEqual([]);
  });

  test("a failed sign-in shows the back end's text in a toast and enables the button again", async () => {
    control.reject("account_sign_in", "The sign-in code expired. Start again.");
    await showPage();
    await act(async () => {
      fireEvent.click(connectButton());
      await settle();
    });
    expect(store.getState().toasts.map((toast) => [toast.tone, toast.text])).toEqual([
      ["danger", "Could not connect the account: The sign-in code expired. Start again."],
    ]);
    expect(connectButton().disabled).toBe(false);
    expect(connectButton().textContent).toBe("Continue in the browser");
  });
});

describe("account view", () => {
  const accessText = () => document.querySelector(".accounts-access-text") as HTMLElement;
  const shield = () => accessText().querySelector("svg")?.getAttribute("class") ?? "";

  test.each([
    ["allowed with a pass", { access: "allowed", hasPass: true }, "Game pass active", "success", "check"],
    ["allowed without a pass", { access: "allowed", hasPass: false }, "Access granted", "success", "check"],
    ["pass missing", { access: "passMissing", hasPass: false }, "No game pass", "warning", "x"],
    ["blocked", { access: "blocked" }, "Account blocked", "danger", "x"],
    ["disabled", { access: "disabled" }, "Account disabled", "danger", "x"],
    ["nickname required", { access: "nicknameRequired" }, "Choose a Minecraft name", "warning", "x"],
    ["verification required", { access: "verificationRequired" }, "Check access", "warning", "x"],
    ["session ended", { access: "signedOut" }, "Connect account", "neutral", "x"],
  ] as Array<[string, Partial<AccountSummary>, string, string, string]>)("%s", async (_name, patch, text, tone, icon) => {
    await showPage(await sample(patch));
    expect(accessText().textContent).toBe(text);
    expect(accessText().dataset.tone).toBe(tone);
    expect(shield()).toContain(icon === "check" ? "shield-check" : "shield-x");
    expect(document.querySelector(".accounts-access .accounts-hint")?.textContent ?? null).toBe(
      patch.access === "passMissing" ? "Get a game pass on the site to join the server." : null,
    );
  });

  test("names: the nickname, else the Discord name; the Discord line only with a Discord id", async () => {
    await showPage(await sample({ nickname: null, discordName: "aster", discordId: "" }));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("aster");
    expect(document.querySelector(".accounts-name")?.textContent).toBe("aster");
    expect(document.querySelector(".accounts-discord")).toBeNull();
    act(() => store.setState({ account: { ...store.getState().account!, discordId: "4012" } }));
    expect(document.querySelector(".accounts-discord")?.textContent).toBe("Discord: aster");
  });

  test("a failing avatar falls back to the icon; a new address tries again", async () => {
    await showPage(await sample({ avatarUrl: "https://cdn.example/a.png" }));
    const image = () => document.querySelector(".accounts-avatar img");
    fireEvent.error(image() as Element);
    expect(image()).toBeNull();
    expect(document.querySelector(".accounts-avatar svg")).not.toBeNull();
    act(() => store.setState({ account: { ...store.getState().account!, avatarUrl: "https://cdn.example/b.png" } }));
    expect(image()?.getAttribute("src")).toBe("https://cdn.example/b.png");
  });

  test("manage opens the site's account page; sign-out returns to the connect view, a rejected one changes nothing", async () => {
    control.queue("account_sign_out", { error: "busy" });
    await showPage(await sample());
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: /Manage account/ }));
      await settle();
    });
    expect(control.callsOf("plugin:opener|open_url")[0].args).toEqual({ url: `${deployment.siteBaseUrl.replace(/\/+$/, "")}/account` });
    const signOut = () => screen.getByRole("button", { name: /Sign out/ });
    await act(async () => {
      fireEvent.click(signOut());
      await settle();
    });
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Aldric");
    expect(store.getState().toasts).toEqual([]);
    await act(async () => {
      fireEvent.click(signOut());
      await settle();
    });
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Connect your Thornvale account");
  });
});

test("accessBadge maps every access name and anything else to a key and tone", async () => {
  expect([undefined, null, "signedOut", "allowed"].map((access) => accessBadge(access as never))).toEqual([
    { key: "ui.accounts.sign_in", tone: "neutral" },
    { key: "ui.accounts.sign_in", tone: "neutral" },
    { key: "ui.accounts.sign_in", tone: "neutral" },
    { key: "ui.launch.access.allowed", tone: "success" },
  ]);
});
