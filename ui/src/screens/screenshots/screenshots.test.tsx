import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import type { LauncherApp } from "../../app/launcherApp";
import type { MockControl } from "../../host/mock";
import type { ScreenshotEntry } from "../../host/types";
import { boxShape, spinnersIn } from "../../testing/boxShape";
import { type LauncherStoreApi, render, progress, settle, useHostedPage } from "../../testing/fakeHost";
import { dataUrlToBlob, firstShotsOfDays, formatShotSize, screenshotExtension, shotDayLabel, steppedIndex } from "./shots";
import { ScreenshotsPage } from "./ScreenshotsPage";

let control: MockControl;
let store: LauncherStoreApi;
let app: LauncherApp;

useHostedPage((hosted) => ({ control, store, app } = hosted));

afterEach(() => {
  vi.useRealTimers();
});

const shot = (id: string, patch: Partial<ScreenshotEntry> = {}): ScreenshotEntry => ({
  id,
  name: id.replace(/\.[^.]*$/, ""),
  path: `/game/screenshots/${id}`,
  width: 1920,
  height: 1080,
  sizeBytes: 2_000_000,
  takenAt: Math.floor(Date.now() / 1000),
  ...patch,
});

const toastTexts = () => store.getState().toasts.map((toast) => `${toast.tone}: ${toast.text}`);

describe("tiles a batch at a time", () => {
  test("the first shots of the day groups, cut where the limit falls", async () => {
    const shot = (id: string) => ({ id }) as ScreenshotEntry;
    const days = [
      { day: "a", shots: [shot("1"), shot("2")] },
      { day: "b", shots: [shot("3"), shot("4"), shot("5")] },
      { day: "c", shots: [shot("6")] },
    ];
    const ids = (limit: number) => firstShotsOfDays(days, limit).map((day) => `${day.day}:${day.shots.map((s) => s.id).join("")}`);
    expect(ids(0)).toEqual([]);
    expect(ids(2)).toEqual(["a:12"]);
    expect(ids(4)).toEqual(["a:12", "b:34"]);
    expect(ids(60)).toEqual(["a:12", "b:345", "c:6"]);
  });
});

describe("labels and sizes", () => {
  test("day labels follow the local calendar", async () => {
    const now = new Date(2026, 11, 14, 15, 30);
    const at = (date: Date) => date.getTime() / 1000;
    expect(shotDayLabel(at(new Date(2026, 11, 14, 0, 0, 0)), "en", now)).toBe("Today");
    expect(shotDayLabel(at(new Date(2026, 11, 13, 23, 59, 59)), "en", now)).toBe("Yesterday");
    expect(shotDayLabel(at(new Date(2027, 0, 2)), "en", now)).toBe("Today");
    expect(shotDayLabel(null, "en", now)).toBe("Date unknown");
    expect(shotDayLabel(at(new Date(2026, 11, 12, 9)), "en", now)).toBe("December 12, 2026");
    // Across the year's first day, yesterday is still one calendar day back.
    expect(shotDayLabel(at(new Date(2026, 11, 31, 22)), "en", new Date(2027, 0, 1, 1))).toBe("Yesterday");
  });

  test.each([
    [1_048_575, null, null, "en", "1024 KB"],
    [1_048_576, null, null, "en", "1.0 MB"],
    [1_048_576, null, null, "ru", "1,0 МБ"],
    [0, null, null, "en", "1 KB"],
    [5_347_737, 2560, 1440, "en", "2560×1440 · 5.1 MB"],
    [5_347_737, 2560, 0, "en", "5.1 MB"],
  ] as const)("size %s with %sx%s in %s reads %s", async (sizeBytes, width, height, language, text) => {
    expect(formatShotSize({ sizeBytes, width, height }, language)).toBe(text);
  });

  test("the save filter's extension, the clipboard blob and the viewer's wrap-around", async () => {
    expect(screenshotExtension("2026-12-14_10.00.00")).toBe("00");
    expect(screenshotExtension("shot")).toBe("png");
    expect(screenshotExtension("Shot.JPG")).toBe("jpg");

    const jpeg = dataUrlToBlob("data:image/jpeg;base64,/9j/");
    expect(jpeg.type).toBe("image/jpeg");
    expect(new Uint8Array(await jpeg.arrayBuffer())).toEqual(new Uint8Array([0xff, 0xd8, 0xff]));
    expect(dataUrlToBlob("data:;base64,AA==").type).toBe("image/png");

    const list = [shot("a.png"), shot("b.png"), shot("c.png")];
    expect(steppedIndex(list, "c.png", 1)).toBe(0);
    expect(steppedIndex(list, "a.png", -1)).toBe(2);
    expect(steppedIndex([list[0]], "a.png", 1)).toBe(0);
    expect(steppedIndex(list, "gone.png", 1)).toBeNull();
    expect(steppedIndex([], null, 1)).toBeNull();
  });
});

describe("thumbnail cache", () => {
  test("one request per file identity; a failure or a changed file asks again", async () => {
    const cachedThumbnail = app.thumbnails.get;
    control.reply("screenshots_thumbnail", ({ id }: Record<string, unknown>) => `data:image/jpeg;base64,${String(id)}`);
    const first = shot("a.png", { sizeBytes: 10, takenAt: null });
    await Promise.all([cachedThumbnail(first), cachedThumbnail({ ...first })]);
    expect(control.callsOf("screenshots_thumbnail")).toHaveLength(1);

    await cachedThumbnail({ ...first, sizeBytes: 11 });
    expect(control.callsOf("screenshots_thumbnail")).toHaveLength(2);

    control.queue("screenshots_thumbnail", { error: "decode failed" });
    const broken = shot("b.png");
    await expect(cachedThumbnail(broken)).rejects.toBe("decode failed");
    await settle();
    await expect(cachedThumbnail(broken)).resolves.toContain("b.png");
    expect(control.callsOf("screenshots_thumbnail")).toHaveLength(4);
  });
});

describe("screenshots page", () => {
  async function mountPage() {
    render(<ScreenshotsPage />);
    await act(settle);
  }

  test("reloads every 5 s while the game runs and once more when it stops", async () => {
    vi.useFakeTimers();
    await mountPage();
    expect(control.callsOf("screenshots_list")).toHaveLength(1);
    await act(async () => {
      store.setState({ progress: progress("running") as never });
      await settle();
    });
    expect(control.callsOf("screenshots_list")).toHaveLength(2);
    await act(async () => {
      vi.advanceTimersByTime(10_000);
      await settle();
    });
    expect(control.callsOf("screenshots_list")).toHaveLength(4);
    await act(async () => {
      store.setState({ progress: progress("idle") as never });
      await settle();
    });
    await act(async () => {
      vi.advanceTimersByTime(20_000);
      await settle();
    });
    expect(control.callsOf("screenshots_list")).toHaveLength(5);
  });

  test("an older list answer never replaces a newer one", async () => {
    const slow = control.defer("screenshots_list");
    await mountPage();
    control.reply("screenshots_list", [shot("new.png")]);
    fireEvent.click(screen.getByRole("button", { name: /Refresh/ }));
    await act(settle);
    expect(screen.getByText("1 shots")).toBeTruthy();
    await act(async () => {
      slow.resolve([shot("old-1.png"), shot("old-2.png")]);
      await settle();
    });
    expect(screen.getByText("1 shots")).toBeTruthy();
    expect(document.querySelector('[data-shot="old-1.png"]')).toBeNull();
  });

  test("a failed listing empties the page with a danger toast", async () => {
    control.reject("screenshots_list", "Permission denied");
    await mountPage();
    expect(screen.getByText("No screenshots yet")).toBeTruthy();
    expect(toastTexts()).toEqual(["danger: The screenshots folder could not be read: Permission denied"]);
  });

  test("deleting the shown shot closes the viewer; a refused delete keeps the question", async () => {
    control.reply("screenshots_list", [shot("a.png"), shot("b.png")]);
    control.reply("screenshots_read", "data:image/png;base64,AA==");
    await mountPage();

    const tile = () => document.querySelector('[data-shot="a.png"]') as HTMLElement;
    fireEvent.click(tile().querySelector('button[title="Delete"]') as HTMLElement);
    control.queue("screenshots_delete", { error: "busy" });
    fireEvent.click(screen.getByRole("button", { name: "Yes, delete" }));
    await act(settle);
    expect(screen.getByText("Delete this screenshot?")).toBeTruthy();
    expect(toastTexts()).toContain("danger: Could not delete: busy");
    fireEvent.click(screen.getByRole("button", { name: "Keep" }));
    expect(screen.queryByText("Delete this screenshot?")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Open: a" }));
    expect(screen.getByRole("dialog", { name: "a" })).toBeTruthy();
    expect(screen.getByText(/1 of 2/)).toBeTruthy();
    fireEvent.keyDown(window, { key: "ArrowLeft" });
    expect(screen.getByRole("dialog", { name: "b" })).toBeTruthy();
    control.reply("screenshots_delete", [shot("a.png")]);
    const viewer = within(screen.getByRole("dialog"));
    fireEvent.click(viewer.getByRole("button", { name: "Delete" }));
    fireEvent.click(viewer.getByRole("button", { name: "Yes, delete" }));
    await act(settle);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(toastTexts()).toContain("info: Screenshot deleted.");
    expect(control.callsOf("screenshots_delete").at(-1)?.args).toEqual({ id: "b.png" });
  });

  test("save as: a cancelled dialog says nothing; a chosen path is saved with the shot's own extension", async () => {
    control.reply("screenshots_list", [shot("Shot.JPG")]);
    await mountPage();
    const saveButton = () =>
      document.querySelector('[data-shot="Shot.JPG"] button[title="Save as…"]') as HTMLElement;

    control.queue("plugin:dialog|save", { value: null });
    fireEvent.click(saveButton());
    await act(settle);
    expect(control.callsOf("screenshots_save_as")).toHaveLength(0);
    expect(toastTexts()).toEqual([]);
    expect(control.callsOf("plugin:dialog|save")[0].args).toEqual({
      options: { defaultPath: "Shot.JPG", filters: [{ name: "Image", extensions: ["jpg"] }] },
    });

    control.queue("plugin:dialog|save", { value: "/home/player/out.jpg" });
    control.reply("screenshots_save_as", null);
    fireEvent.click(saveButton());
    await act(settle);
    expect(control.callsOf("screenshots_save_as")[0].args).toEqual({ id: "Shot.JPG", target: "/home/player/out.jpg" });
    expect(toastTexts()).toEqual(["success: Saved to /home/player/out.jpg"]);
  });

  test("copy falls back to the path when the clipboard takes no image", async () => {
    control.reply("screenshots_list", [shot("a.webp")]);
    control.reply("screenshots_read", "data:image/webp;base64,UklGRg==");
    const writeText = vi.fn(async () => {});
    const write = vi.fn(async () => {
      throw new DOMException("Type image/webp not supported on write.", "NotAllowedError");
    });
    Object.assign(navigator, { clipboard: { write, writeText } });
    vi.stubGlobal("ClipboardItem", class {
      constructor(readonly items: Record<string, Blob>) {}
    });
    await mountPage();
    fireEvent.click(document.querySelector('[data-shot="a.webp"] button[title="Copy"]') as HTMLElement);
    await act(settle);
    expect(writeText).toHaveBeenCalledWith("/game/screenshots/a.webp");
    expect(toastTexts()).toEqual([
      "success: This system would not take the image, so the file path was copied instead.",
    ]);
  });

  test("a copy the clipboard refuses twice names the image and the path that failed", async () => {
    control.reply("screenshots_list", [shot("a.png")]);
    control.reply("screenshots_read", "data:image/png;base64,AA==");
    const refuse = async () => {
      throw new DOMException("The request is not allowed", "NotAllowedError");
    };
    Object.assign(navigator, { clipboard: { write: vi.fn(refuse), writeText: vi.fn(refuse) } });
    vi.stubGlobal("ClipboardItem", class {
      constructor(readonly items: Record<string, Blob>) {}
    });
    await mountPage();
    fireEvent.click(document.querySelector('[data-shot="a.png"] button[title="Copy"]') as HTMLElement);
    await act(settle);
    expect(toastTexts()).toEqual([
      "danger: Could not copy: the image (NotAllowedError: The request is not allowed) and its path (NotAllowedError: The request is not allowed)",
    ]);
  });

  // The viewer's footer is a centred row: a Copy button that grew while busy would push the others aside.
  test("while a copy runs, the viewer's footer and the tile's actions keep their boxes: a spinner turns in the copy icon's place", async () => {
    control.reply("screenshots_list", [shot("a.png")]);
    const read = control.defer("screenshots_read");
    Object.assign(navigator, { clipboard: { write: vi.fn(async () => {}), writeText: vi.fn() } });
    vi.stubGlobal("ClipboardItem", class {
      constructor(readonly items: Record<string, Blob>) {}
    });
    await mountPage();
    fireEvent.click(document.querySelector('[data-shot="a.png"] button[aria-label^="Open"]') as HTMLElement);
    const viewerCopy = within(screen.getByRole("dialog")).getByRole("button", { name: "Copy" }) as HTMLButtonElement;
    const tileCopy = document.querySelector('[data-shot="a.png"] button[title="Copy"]') as HTMLButtonElement;
    const rows = [
      ["the viewer's footer", viewerCopy.parentElement as HTMLElement, viewerCopy],
      ["the tile's actions", tileCopy.parentElement as HTMLElement, tileCopy],
    ] as const;
    // The buttons of each row (the tile's row itself shows while busy; that is its opacity, not a box).
    const shapes = (row: HTMLElement) => [...row.children].map(boxShape);
    const idle = rows.map(([, row]) => shapes(row));
    for (const [, row] of rows) expect(spinnersIn(row)).toHaveLength(0);

    fireEvent.click(viewerCopy);
    rows.forEach(([where, row, copy], index) => {
      expect(copy.getAttribute("aria-busy"), where).toBe("true");
      expect(copy.disabled, where).toBe(true);
      expect(shapes(row), where).toEqual(idle[index]);
      // The spinner replaced the copy icon; it was not added beside it.
      expect(spinnersIn(copy), where).toHaveLength(1);
      expect(copy.querySelectorAll("svg"), where).toHaveLength(1);
      expect(spinnersIn(row), where).toHaveLength(1);
    });
    expect(viewerCopy.textContent).toBe("Copy");

    read.resolve("data:image/png;base64,AA==");
    await act(settle);
    rows.forEach(([where, row], index) => {
      expect(shapes(row), where).toEqual(idle[index]);
      expect(spinnersIn(row), where).toHaveLength(0);
    });
  });

  test("the copy button is busy from the press until the clipboard has the picture, in the tile and the viewer", async () => {
    control.reply("screenshots_list", [shot("a.png")]);
    const read = control.defer("screenshots_read");
    let written: () => void = () => {};
    const write = vi.fn(() => new Promise<void>((resolve) => (written = resolve)));
    Object.assign(navigator, { clipboard: { write, writeText: vi.fn() } });
    vi.stubGlobal("ClipboardItem", class {
      constructor(readonly items: Record<string, Blob>) {}
    });
    await mountPage();
    const tileCopy = () => document.querySelector('[data-shot="a.png"] button[title="Copy"]') as HTMLButtonElement;
    fireEvent.click(tileCopy());
    expect(tileCopy().disabled).toBe(true);
    expect(tileCopy().getAttribute("aria-busy")).toBe("true");
    // A second press, on the tile or in the viewer, starts no second copy.
    fireEvent.click(tileCopy());
    fireEvent.click(document.querySelector('[data-shot="a.png"] button[aria-label^="Open"]') as HTMLElement);
    const viewerCopy = within(screen.getByRole("dialog")).getByRole("button", { name: "Copy" });
    expect(viewerCopy.getAttribute("aria-busy")).toBe("true");
    fireEvent.click(viewerCopy);
    read.resolve("data:image/png;base64,AA==");
    await act(settle);
    expect(write).toHaveBeenCalledTimes(1);
    expect(tileCopy().disabled).toBe(true);
    await act(async () => {
      written();
      await settle();
    });
    expect(tileCopy().disabled).toBe(false);
    expect(viewerCopy.getAttribute("aria-busy")).toBeNull();
    expect(toastTexts()).toEqual(["success: Image copied."]);
  });
});
