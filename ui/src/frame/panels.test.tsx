import { act, fireEvent, screen } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import type { MockControl } from "../host/mock";
import { type LauncherStoreApi, render, settle, useHostedPage } from "../testing/fakeHost";
import { UpdatePopover } from "./UpdatePopover";
import { LogPanel } from "./LogPanel";

let control: MockControl;
let store: LauncherStoreApi;

useHostedPage((hosted) => ({ control, store } = hosted));

describe("update popover", () => {
  test("shows the download state, the percentage once known, and stays disabled while busy", async () => {
    const { container } = render(<UpdatePopover />);
    expect(container.innerHTML).toBe("");

    act(() =>
      store.setState({
        launcherUpdate: { version: "1.1.0", notes: null, mandatory: false },
        launcherUpdatePhase: "downloading",
        launcherUpdateFraction: null,
      }),
    );
    fireEvent.click(screen.getByRole("button", { name: "Velmora 1.1.0" }));
    const action = () => screen.getByRole("button", { name: /Downloading|Update|Retry|Verifying/ });
    expect(action().textContent).toBe("Downloading…");
    expect(action()).toHaveProperty("disabled", true);
    expect(screen.queryByRole("progressbar")).toBeNull();

    act(() => store.setState({ launcherUpdateFraction: 0.426 }));
    expect(action().textContent).toBe("Downloading 43%");
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("43");

    act(() => store.setState({ launcherUpdatePhase: "failed", launcherUpdateFraction: null }));
    expect(action().textContent).toBe("Retry");
    expect(action()).toHaveProperty("disabled", false);

    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByText("A new launcher version is ready to install.")).toBeNull();
  });
});

describe("log panel", () => {
  async function openPanel() {
    render(<LogPanel />);
    act(() => store.setState({ logsOpen: true, logs: ["first", "second"] }));
    return screen.getByTitle(/Upload the log to/);
  }

  test("a shared log's link goes to the clipboard with a success toast", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    fireEvent.click(await openPanel());
    await act(settle);
    expect(writeText).toHaveBeenCalledWith("https://mclo.gs/mock");
    expect(store.getState().toasts.map((toast) => toast.tone)).toEqual(["info", "success"]);
  });

  test("a failed share shows the danger toast and leaves the clipboard alone", async () => {
    const writeText = vi.fn();
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    control.reject("logs_share", "There is no launcher log to share yet.");
    const share = await openPanel();
    fireEvent.click(share);
    await act(settle);
    expect(writeText).not.toHaveBeenCalled();
    expect(store.getState().toasts.map((toast) => [toast.tone, toast.text])).toEqual([
      ["info", "Preparing the log…"],
      ["danger", "Could not share the launcher log: There is no launcher log to share yet."],
    ]);
    expect(share).toHaveProperty("disabled", false);
  });

  test("a link the clipboard refuses is told as a copy failure and stays in the panel", async () => {
    const link = "https://mclo.gs/mock";
    const writeText = vi.fn().mockRejectedValue(new DOMException("The request is not allowed", "NotAllowedError"));
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const share = await openPanel();
    fireEvent.click(share);
    await act(settle);
    expect(store.getState().toasts.map((toast) => [toast.tone, toast.text])).toEqual([
      ["info", "Preparing the log…"],
      ["danger", `The log is uploaded (${link}), but the link could not be copied: NotAllowedError: The request is not allowed`],
    ]);
    expect(screen.getByText(link).closest("[data-selectable]")).not.toBeNull();
    expect(share).toHaveProperty("disabled", false);
    act(() => store.setState({ logsOpen: false }));
    act(() => store.setState({ logsOpen: true }));
    expect(screen.getByText(link)).toBeTruthy();
  });

  test("the launcher's DEBUG lines stay out of the panel; its other levels and the game's lines show", async () => {
    render(<LogPanel />);
    const lines = [
      "2026-12-15T07:00:00.000001Z  INFO velmora_lib::config::logging: velmora starting version=\"1.0.7\"",
      "2026-12-15T07:01:00.000001Z DEBUG velmora_lib::ipc::commands: the game server did not answer a status ping",
      "2026-12-15T07:01:30.000001Z  WARN velmora_lib::sync::runtime: runtime state rebuilt",
      "2026-12-15T07:02:00.000001Z ERROR velmora_lib::ipc::commands: launch failed",
      "[12:00:01] [main/INFO]: DEBUG mode of the game",
    ];
    act(() => store.setState({ logsOpen: true, logs: lines }));
    const shown = [...document.querySelectorAll(".launcher-log-line")].map((line) => line.textContent);
    expect(shown).toEqual([lines[0], lines[2], lines[3], lines[4]]);
  });

  test("Esc closes the open panel", async () => {
    await openPanel();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(store.getState().logsOpen).toBe(false);
    expect(screen.queryByText("first")).toBeNull();
  });
});
