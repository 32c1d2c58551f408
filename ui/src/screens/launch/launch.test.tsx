import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { type MockControl, sampleAccount, sampleSettings } from "../../host/mock";
import type { AccountSummary, BuildStatus, LaunchProgress, NewsPost } from "../../host/types";
import { type LauncherStoreApi, loadHosted, render, settle } from "../../testing/fakeHost";
import type { LauncherState } from "../../store/launcherStore";
import { DailyControls } from "./DailyControls";
import { deployment } from "../../host/config";
import { ServerChip } from "./ServerChip";
import { NewsStrip } from "./NewsStrip";
import { parseNewsBlocks } from "./NewsMarkdown";
import { BuildInfoDialog } from "./BuildInfoDialog";

// A whole screen can take seconds to render on a busy machine.
vi.setConfig({ testTimeout: 20_000 });

let control: MockControl;
let store: LauncherStoreApi;

beforeEach(async () => {
  window.localStorage.setItem("velmora.locale", "en");
  ({ control, store } = await loadHosted());
  document.documentElement.dataset.motion = "off";
});

afterEach(() => {
  cleanup();
  document.body.replaceChildren();
  delete window.__VELMORA_IPC__;
  window.localStorage.clear();
});

const build: BuildStatus = {
  state: "ready",
  totalFiles: 3,
  missingFiles: 0,
  minecraftVersion: "1.21.1",
  loader: "NeoForge",
  loaderVersion: null,
  version: "2.4",
  changelog: null,
};

async function account(access: AccountSummary["access"] = "allowed"): Promise<AccountSummary> {
  return { ...sampleAccount, access };
}

const progress = (phase: LaunchProgress["phase"], patch: Partial<LaunchProgress> = {}): LaunchProgress => ({
  phase,
  messageKey: null,
  messageArgs: [],
  fraction: null,
  transferredBytes: null,
  totalBytes: null,
  bytesPerSecond: null,
  ...patch,
});

async function showPanel(patch: Partial<LauncherState>) {
  act(() => store.setState({ initialized: true, account: null, build, ...patch }));
  const opened: string[] = [];
  render(<DailyControls onOpenChangelog={() => opened.push("changes")} onOpenBuild={() => opened.push("build")} />);
  const panel = document.querySelector(".daily-controls") as HTMLElement;
  const primary = panel.querySelector(".daily-primary-action") as HTMLButtonElement;
  return { panel, primary, opened };
}

const appCalls = () => control.calls.filter((call) => call.name !== "window_set_progress").map((call) => call.name);

describe("launch panel", () => {
  type Effect = { command: string; args?: Record<string, unknown> } | { page: string } | null;
  // One row per panel state: the store record, the state it shows and what its primary action does.
  const rows: Array<[string, () => Promise<Partial<LauncherState>>, string | null, string, Effect]> = [
    ["running", async () => ({ account: await account(), progress: progress("running") }), "stop", "neutral", { command: "launch_stop_game" }],
    ["stopping", async () => ({ account: await account(), progress: progress("stoppingGame") }), null, "neutral", null],
    ["cancelling", async () => ({ account: await account(), progress: progress("cancelling") }), null, "neutral", null],
    ["working", async () => ({ account: await account(), progress: progress("syncingRuntime", { fraction: 0.5 }) }), null, "neutral", null],
    ["connecting", async () => ({ deviceAuth: { userCode: "AB12-CD34", expiresIn: 600 } }), null, "neutral", null],
    ["initializing", async () => ({ initialized: false }), null, "neutral", null],
    ["checkingAccount", async () => ({ account: await account("verificationRequired") }), null, "neutral", null],
    ["accountUnavailable", async () => ({ accountLoadFailed: true }), "refreshAccount", "warning", { command: "account_refresh" }],
    ["signedOut", async () => ({ account: null }), "account", "accent", { page: "accounts" }],
    ["nicknameRequired", async () => ({ account: await account("nicknameRequired") }), "account", "warning", { page: "accounts" }],
    [
      "passMissing",
      async () => ({ account: await account("passMissing") }),
      "pass",
      "warning",
      { command: "plugin:opener|open_url", args: { url: "https://thornvale.ru/account/pass" } },
    ],
    ["blocked", async () => ({ account: await account("blocked") }), "account", "danger", { page: "accounts" }],
    ["disabled", async () => ({ account: await account("disabled") }), "account", "danger", { page: "accounts" }],
    ["verificationRequired", async () => ({ account: await account("verificationRequired") }), "refreshAccount", "warning", { command: "account_refresh" }],
    ["checkingBuild", async () => ({ account: await account(), build: { ...build, state: "checking" } }), null, "neutral", null],
    ["buildUnavailable", async () => ({ account: await account(), build: null }), "refreshBuild", "warning", { command: "build_status" }],
    ["failed", async () => ({ account: await account(), progress: progress("failed") }), "launch", "danger", { command: "launch_start" }],
    ["update", async () => ({ account: await account(), build: { ...build, state: "update" } }), "launch", "accent", { command: "launch_start" }],
    ["ready", async () => ({ account: await account() }), "launch", "accent", { command: "launch_start" }],
  ];

  test.each(rows)("%s", async (id, record, action, tone, effect) => {
    const { panel, primary } = await showPanel(await record());
    if (id === "checkingAccount") {
      // Only a running check shows it: start one that does not answer yet.
      control.defer("account_refresh");
      await act(async () => {
        fireEvent.click(primary);
        await settle();
      });
      control.calls.length = 0;
    }
    expect({ id: panel.dataset.state, tone: panel.dataset.tone, action: primary.dataset.action }).toEqual({
      id,
      tone,
      action: action ?? "wait",
    });
    expect(primary.disabled).toBe(action === null);
    expect(panel.querySelector(".daily-progress") !== null).toBe(id === "working");
    const secondary = panel.querySelector<HTMLButtonElement>(".daily-secondary-action");
    expect(secondary?.textContent ?? null).toBe({ working: "Cancel", failed: "Open log", connecting: "Open account" }[id] ?? null);
    if (id === "connecting") {
      delete document.documentElement.dataset.pageMotion;
      act(() => secondary?.click());
      expect(store.getState().page).toBe("accounts");
      expect(document.documentElement.dataset.pageMotion).toBeUndefined();
      act(() => store.setState({ page: "launch" }));
    }

    delete document.documentElement.dataset.pageMotion;
    await act(async () => {
      fireEvent.click(primary);
      await settle();
    });
    if (effect === null) expect(appCalls()).toEqual([]);
    else if ("page" in effect) {
      expect(store.getState().page).toBe(effect.page);
      // The panel switches the page itself, without the page animation.
      expect(document.documentElement.dataset.pageMotion).toBeUndefined();
      expect(appCalls()).toEqual([]);
    } else {
      expect(appCalls()).toEqual([effect.command]);
      const expectedArgs = effect.args && { url: String(effect.args.url).replace("https://thornvale.ru", deployment.siteBaseUrl.replace(/\/+$/, "")) };
      if (expectedArgs) expect(control.calls[0].args).toEqual(expectedArgs);
    }
  });

  test("a second press while an account check runs does nothing; the panel shows the check until it settles", async () => {
    const answer = control.defer("account_refresh");
    const { panel, primary } = await showPanel({ account: await account("verificationRequired") });
    await act(async () => {
      fireEvent.click(primary);
      fireEvent.click(primary);
      await settle();
    });
    expect(panel.dataset.state).toBe("checkingAccount");
    expect(control.callsOf("account_refresh")).toHaveLength(1);
    await act(async () => answer.resolve(await account()));
    expect(panel.dataset.state).toBe("ready");
    expect(store.getState().toasts).toEqual([]);
  });

  test("a rejected action shows the generic toast and the panel returns; a rejected cancel has its own", async () => {
    control.reject("build_status", "network down");
    control.reject("launch_cancel", "nothing to cancel");
    const { panel, primary } = await showPanel({ account: await account(), build: null });
    await act(async () => {
      fireEvent.click(primary);
      await settle();
    });
    expect(panel.dataset.state).toBe("buildUnavailable");
    act(() => store.setState({ progress: progress("syncingModpack") }));
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
      await settle();
    });
    expect(panel.dataset.state).toBe("working");
    expect(store.getState().toasts.map((toast) => [toast.tone, toast.text])).toEqual([
      ["danger", "Could not complete the action. Try again."],
      ["danger", "Could not cancel launch"],
    ]);
  });

  test("progress bar: a known fraction fills and reports its value, a missing one sweeps without a value", async () => {
    const { panel } = await showPanel({ account: await account(), progress: progress("syncingModpack", { fraction: 1.7 }) });
    const bar = () => screen.getByRole("progressbar", { name: "Current launch stage" });
    expect([bar().getAttribute("aria-valuenow"), bar().dataset.indeterminate]).toEqual(["100", "false"]);
    expect((bar().firstElementChild as HTMLElement).style.width).toBe("100%");
    act(() => store.setState({ progress: progress("syncingModpack", { fraction: Number.NaN }) }));
    expect([bar().getAttribute("aria-valuenow"), bar().dataset.indeterminate]).toEqual([null, "true"]);
    expect(panel.querySelector(".daily-state-title")?.getAttribute("role")).toBe("status");
    act(() => store.setState({ progress: progress("failed") }));
    expect(panel.querySelector(".daily-state-title")?.getAttribute("role")).toBe("alert");
    expect(panel.querySelector(".daily-state-detail")?.getAttribute("tabindex")).toBe("0");
  });

  test("footer: the build link opens the build information, or the changes when there are notes", async () => {
    const { opened } = await showPanel({ account: await account() });
    fireEvent.click(screen.getByRole("button", { name: "Modpack 2.4" }));
    act(() => store.setState({ build: { ...build, version: null, changelog: "Fixes" } }));
    fireEvent.click(screen.getByRole("button", { name: /^Modpack information\s*Changelog$/ }));
    expect(opened).toEqual(["build", "changes"]);
    act(() => store.setState({ build: null }));
    expect(document.querySelector(".daily-build-link")).toBeNull();
    expect(document.querySelector(".daily-build-placeholder")).not.toBeNull();
  });
});

describe("Enter key", () => {
  async function readyPanel() {
    const shown = await showPanel({ account: await account() });
    const field = document.body.appendChild(document.createElement("input"));
    const editable = document.body.appendChild(document.createElement("div"));
    editable.setAttribute("contenteditable", "true");
    const focusable = document.body.appendChild(document.createElement("div"));
    focusable.tabIndex = 0;
    return { ...shown, field, editable, focusable };
  }

  test.each([
    ["in a text field", (t: Awaited<ReturnType<typeof readyPanel>>) => fireEvent.keyDown(t.field, { key: "Enter" })],
    ["in an editable element", (t: Awaited<ReturnType<typeof readyPanel>>) => fireEvent.keyDown(t.editable, { key: "Enter" })],
    ["on a focused button", (t: Awaited<ReturnType<typeof readyPanel>>) => fireEvent.keyDown(t.primary, { key: "Enter" })],
    ["on an element with a tab stop", (t: Awaited<ReturnType<typeof readyPanel>>) => fireEvent.keyDown(t.focusable, { key: "Enter" })],
    ["with Ctrl", () => fireEvent.keyDown(document.body, { key: "Enter", ctrlKey: true })],
    ["with Alt", () => fireEvent.keyDown(document.body, { key: "Enter", altKey: true })],
    ["with Meta", () => fireEvent.keyDown(document.body, { key: "Enter", metaKey: true })],
    ["as an auto-repeat", () => fireEvent.keyDown(document.body, { key: "Enter", repeat: true })],
    ["another key", () => fireEvent.keyDown(document.body, { key: " " })],
    [
      "while a dialog is open",
      () => {
        const dialog = document.body.appendChild(document.createElement("div"));
        dialog.setAttribute("role", "dialog");
        fireEvent.keyDown(document.body, { key: "Enter" });
      },
    ],
    [
      "claimed by an earlier handler",
      () => {
        const claim = (event: Event) => event.preventDefault();
        document.body.addEventListener("keydown", claim);
        fireEvent.keyDown(document.body, { key: "Enter" });
        document.body.removeEventListener("keydown", claim);
      },
    ],
  ])("does nothing %s", async (_name, press) => {
    const target = await readyPanel();
    await act(async () => {
      press(target);
      await settle();
    });
    expect(control.callsOf("launch_start")).toHaveLength(0);
  });

  test("does nothing while the action is not launch", async () => {
    await showPanel({ account: await account("passMissing") });
    fireEvent.keyDown(document.body, { key: "Enter" });
    expect(appCalls()).toEqual([]);
  });

  test("on the page body in the ready state launches exactly once", async () => {
    const answer = control.defer("launch_start");
    await readyPanel();
    await act(async () => {
      const first = fireEvent.keyDown(document.body, { key: "Enter" });
      expect(first).toBe(false); // default prevented
      // The launch is running: the panel shows the working state and a second Enter finds no launch action.
      fireEvent.keyDown(document.body, { key: "Enter" });
      await settle();
    });
    expect(control.callsOf("launch_start")).toHaveLength(1);
    await act(async () => answer.resolve(null));
  });

  // The refusal's text is the back end's; what the panel decides is how a refused launch shows: as the launch's
  // failure (an alert with the reason, the retry action), not as the generic toast of a failed action, and with the
  // panel free again, so Enter tries once more.
  test("a launch refused because a game still runs fails on the panel with the reason, and Enter tries again", async () => {
    control.reject("launch_start", "Minecraft is already running.");
    const { panel, primary } = await readyPanel();
    const enter = async () =>
      act(async () => {
        fireEvent.keyDown(document.body, { key: "Enter" });
        await settle();
      });
    await enter();
    expect(control.callsOf("launch_start")).toHaveLength(1);
    expect({ state: panel.dataset.state, tone: panel.dataset.tone, action: primary.dataset.action }).toEqual({
      state: "failed",
      tone: "danger",
      action: "launch",
    });
    expect(screen.getByRole("alert").closest(".daily-state-slot")?.textContent).toContain(
      "Launch failed: Minecraft is already running.",
    );
    expect(store.getState().toasts).toEqual([]);
    await enter();
    expect(control.callsOf("launch_start")).toHaveLength(2);
  });
});

describe("server chip", () => {
  const twoServers = async (): Promise<AccountSummary> => ({
    ...(await account()),
    servers: [
      { slug: "main", title: "Thornvale", address: "play.thornvale.example", primary: true },
      { slug: "event", title: "Festival", address: "event.thornvale.example", primary: false },
    ],
  });

  async function showChip(patch: Partial<LauncherState>) {
    act(() => store.setState(patch));
    render(<ServerChip />);
    return document.querySelector(".daily-server") as HTMLElement;
  }

  test("two servers: a select of both titles; choosing one patches the settings and polls the new status", async () => {
    const chip = await showChip({ account: await twoServers(), settings: sampleSettings });
    const select = screen.getByRole("combobox", { name: "Select server" }) as HTMLSelectElement;
    expect([...select.options].map((option) => option.textContent)).toEqual(["Thornvale", "Festival"]);
    expect(select.value).toBe("main");
    expect(chip.dataset.online).toBe("false");
    expect(screen.getByRole("button").textContent).toBe("Checking server…");
    await act(async () => {
      fireEvent.change(select, { target: { value: "event" } });
      await settle();
    });
    expect(control.callsOf("settings_set")[0].args).toEqual({ patch: { server: "event" } });
    expect(control.callsOf("server_status")).toHaveLength(1);
    expect(select.value).toBe("event");
    expect(chip.dataset.online).toBe("true");
    expect(screen.getByRole("button").textContent).toBe("23 / 120 online");
    expect(screen.getByTitle("Server response time").textContent).toBe("38 ms");
  });

  test("a rejected choice shows its toast", async () => {
    control.reject("settings_set", "disk full");
    await showChip({ account: await twoServers() });
    await act(async () => {
      fireEvent.change(screen.getByRole("combobox"), { target: { value: "event" } });
      await settle();
    });
    expect(store.getState().toasts.map((toast) => toast.text)).toEqual(["Could not select server"]);
  });

  test.each([
    ["the default title", "Thornvale", false],
    ["another title", "Ravenhold", true],
  ])("one server with %s shows the name: %s", async (_name, title, shown) => {
    const base = await account();
    await showChip({ account: { ...base, servers: [{ ...base.servers[0], title }] } });
    expect(document.querySelector(".daily-server-name")?.textContent ?? null).toBe(shown ? title : null);
    expect(screen.queryByRole("combobox")).toBeNull();
  });

  test("without account or status the copy button copies the default address", async () => {
    const written: string[] = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async (text: string) => void written.push(text) },
    });
    await showChip({ account: null, server: null });
    const button = screen.getByRole("button");
    expect(button.title).toBe(`Copy server address: ${deployment.defaultServerAddress}`);
    await act(async () => {
      fireEvent.click(button);
      await settle();
    });
    expect(written).toEqual([deployment.defaultServerAddress]);
    expect(store.getState().toasts.map((toast) => [toast.tone, toast.text])).toEqual([
      ["success", "Server address copied"],
    ]);
  });

  test("a copy the clipboard refuses says so, with the reason", async () => {
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: {
        writeText: async () => {
          throw new DOMException("The request is not allowed", "NotAllowedError");
        },
      },
    });
    await showChip({ account: null, server: null });
    await act(async () => {
      fireEvent.click(screen.getByRole("button"));
      await settle();
    });
    expect(store.getState().toasts.map((toast) => [toast.tone, toast.text])).toEqual([
      ["danger", "Could not copy the address: NotAllowedError: The request is not allowed"],
    ]);
  });

  test("an offline status reads no response and hides the latency", async () => {
    await showChip({
      server: { address: "a", online: false, players: 0, maxPlayers: 0, sample: [], latencyMs: 12, motd: null, favicon: null },
    });
    expect(screen.getByRole("button").textContent).toBe("No response");
    expect(screen.queryByTitle("Server response time")).toBeNull();
  });
});

describe("news", () => {
  const post = (id: number, patch: Partial<NewsPost> = {}): NewsPost => ({
    id,
    title: `Post ${id}`,
    excerpt: null,
    content: `Body ${id}`,
    imageUrl: null,
    publishedAt: "2026-12-10T10:00:00Z",
    ...patch,
  });

  async function showStrip(strict = false) {
    render(<NewsStrip />, { strict });
    await act(settle);
  }
  const titles = () => [...document.querySelectorAll(".daily-news-title")].map((node) => node.textContent);

  test("a post without a date keeps a date line of its own, so its title sits level with the others", async () => {
    control.reply("news_list", [post(1), post(2, { publishedAt: null }), post(3)]);
    await showStrip();
    const lines = [...document.querySelectorAll(".daily-news-item")].map((item) => {
      const first = item.firstElementChild as HTMLElement;
      return [first.tagName, first.className, first.getAttribute("aria-hidden")];
    });
    expect(lines).toEqual([
      ["TIME", "daily-news-date", null],
      ["SPAN", "daily-news-date", "true"],
      ["TIME", "daily-news-date", null],
    ]);
    expect(document.querySelectorAll("time")).toHaveLength(2);
  });

  test("shows the first three posts in order; a post without content has a plain title", async () => {
    control.reply("news_list", [post(1), post(2, { content: "" }), post(3, { publishedAt: "not a date" }), post(4), post(5)]);
    await showStrip();
    expect(titles()).toEqual(["Post 1", "Post 2", "Post 3"]);
    expect(document.querySelectorAll(".daily-news-title button")).toHaveLength(2);
    // An unparsable date keeps its time element with an empty text.
    expect([...document.querySelectorAll("time")].map((time) => [time.getAttribute("datetime"), time.textContent])).toEqual([
      ["2026-12-10T10:00:00Z", new Date("2026-12-10T10:00:00Z").toLocaleDateString("en")],
      ["2026-12-10T10:00:00Z", new Date("2026-12-10T10:00:00Z").toLocaleDateString("en")],
      ["not a date", ""],
    ]);
  });

  test.each([
    ["an empty answer", () => control.reply("news_list", []), "No posts yet."],
    ["a failure", () => control.reject("news_list", "offline"), "Could not load news."],
  ])("%s shows its message", async (_name, script, text) => {
    script();
    await showStrip();
    expect(document.querySelector(".daily-news-message p")?.textContent).toBe(text);
  });

  test("only the newest load fills the strip", async () => {
    // Double mounting in development starts two loads; the earlier one answers last here.
    const late = control.defer("news_list");
    const newest = control.defer("news_list");
    await showStrip(true);
    expect(control.callsOf("news_list")).toHaveLength(2);
    expect(document.querySelector(".daily-news-message p")?.textContent).toBe("Loading news…");
    await act(async () => newest.resolve([post(9)]));
    await act(async () => late.resolve([post(8)]));
    expect(titles()).toEqual(["Post 9"]);
  });

  test("retry after a failure loads again", async () => {
    control.queue("news_list", { error: "offline" });
    await showStrip();
    control.reply("news_list", [post(1)]);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Retry" }));
      await settle();
    });
    expect(titles()).toEqual(["Post 1"]);
  });

  test("all news opens the site's news page", async () => {
    await showStrip();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "All news on the website" }));
      await settle();
    });
    expect(control.callsOf("plugin:opener|open_url")[0].args).toEqual({ url: `${deployment.siteBaseUrl.replace(/\/+$/, "")}/news` });
  });

  test("the reader shows markup as elements and never as HTML; it closes on its button", async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">';
    control.reply("news_list", [
      post(1, {
        title: `Title ${hostile}`,
        content: `## Notes **new**\n\n- one\n- **two**\n\nHello ${hostile} **bold**text`,
        imageUrl: "https://cdn.example/banner.png",
      }),
    ]);
    await showStrip();
    fireEvent.click(screen.getByRole("button", { name: `Title ${hostile}` }));
    const reader = document.querySelector("dialog.daily-reader") as HTMLElement;
    expect(reader.querySelector("img[src='x']")).toBeNull();
    expect(reader.querySelector(".daily-reader-title")?.textContent).toBe(`Title ${hostile}`);
    const body = reader.querySelector(".daily-reader-body") as HTMLElement;
    expect(body.innerHTML).toBe(
      "<h3>Notes <strong>new</strong></h3><ul><li>one</li><li><strong>two</strong></li></ul>" +
        "<p>Hello &lt;img src=x onerror=\"window.__pwned=1\"&gt; <strong>bold</strong>text</p>",
    );
    fireEvent.error(reader.querySelector(".daily-reader-image") as HTMLElement);
    expect(reader.querySelector(".daily-reader-image")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(document.querySelector("dialog.daily-reader")).toBeNull();
  });
});

describe("news markup", () => {
  test.each([
    ["## Heading", [{ kind: "heading", text: "Heading" }]],
    ["- one\n- two", [{ kind: "list", items: ["one", "two"] }]],
    ["- one\ntwo", [{ kind: "paragraph", text: "- one two" }]],
    ["first\r\n\r\nsecond", [{ kind: "paragraph", text: "first\r \r second" }]],
    ["  a\n\n\n\nb  ", [{ kind: "paragraph", text: "a" }, { kind: "paragraph", text: "b" }]],
    ["1. one\n\n[link](x) *one*", [{ kind: "paragraph", text: "1. one" }, { kind: "paragraph", text: "[link](x) *one*" }]],
  ])("%j", async (content, blocks) => {
    expect(parseNewsBlocks(content)).toEqual(blocks);
  });
});

describe("build information", () => {
  async function showDialog(mode: "build" | "changes", patch: Partial<LauncherState>) {
    act(() => store.setState(patch));
    let closed = 0;
    render(<BuildInfoDialog mode={mode} onClose={() => (closed += 1)} />);
    const rows = () =>
      [...document.querySelectorAll(".home-info-row")].map((row) => [
        row.querySelector("dt")?.textContent,
        row.querySelector("dd")?.textContent,
      ]);
    return { rows, closed: () => closed };
  }

  test("a build without loader version or modpack version", async () => {
    const { rows } = await showDialog("build", {
      build: { ...build, version: null },
      server: { address: "127.0.0.1", online: true, players: 1, maxPlayers: 2, sample: [], latencyMs: 1, motd: null, favicon: null },
    });
    expect(screen.getByRole("heading").textContent).toBe("Build information");
    expect(rows()).toEqual([
      ["Minecraft", "1.21.1"],
      ["Loader", "NeoForge "],
      ["Status", "Ready to play"],
      ["Server", "127.0.0.1"],
    ]);
  });

  test("no build known: every row is being checked", async () => {
    const { rows } = await showDialog("build", { build: null, server: null });
    expect(rows()).toEqual([
      ["Minecraft", "Checking"],
      ["Loader", "Checking"],
      ["Status", "Checking"],
      ["Server", "Checking"],
    ]);
  });

  test("changes: one paragraph per block with line breaks kept; closes on its button", async () => {
    const { closed } = await showDialog("changes", { build: { ...build, changelog: "Fixes\nmore\n\n\nNew map" } });
    expect(screen.getByRole("heading").textContent).toBe("Modpack changes");
    expect([...document.querySelectorAll(".home-info-notes p")].map((p) => p.textContent)).toEqual(["Fixes\nmore", "New map"]);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(closed()).toBe(1);
  });
});
