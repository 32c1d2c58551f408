import { act, fireEvent, screen } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import { sampleAccount, type MockControl } from "../../host/mock";
import type { SkinEntry } from "../../host/types";
import { type LauncherStoreApi, render, settle, useHostedPage } from "../../testing/fakeHost";
import { isPngFile, readSkinFile, skinUploadName } from "./skinFile";
import { figureParts } from "./FlatSkinFigure";
import { WardrobePage } from "./WardrobePage";

vi.mock("./SkinPreview3D", () => ({
  SkinPreview3D: ({ textureUrl }: { textureUrl: string }) => <div data-testid="preview">{textureUrl}</div>,
}));

let control: MockControl;
let store: LauncherStoreApi;

useHostedPage((hosted) => ({ control, store } = hosted));

const toastTexts = () => store.getState().toasts.map((toast) => `${toast.tone}: ${toast.text}`);

const skin = (id: string, patch: Partial<SkinEntry> = {}): SkinEntry => ({
  id,
  name: id,
  nameKey: null,
  textureUrl: `https://site.test/textures/${id}.png`,
  model: "classic",
  source: id.startsWith("preset:") ? "preset" : "account",
  equipped: false,
  ...patch,
});

describe("skin files", () => {
  test.each([
    ["SKIN.PNG", "SKIN"],
    [".png", "skin"],
    ["steve.png.png", "steve.png"],
    ["x".repeat(50) + ".png", "x".repeat(40)],
    // A pair split by the 40-unit cut is dropped whole, never left half.
    ["a".repeat(39) + "😀tail.png", "a".repeat(39)],
    ["a".repeat(38) + "😀tail.png", "a".repeat(38) + "😀"],
  ])("%j uploads as %j", async (fileName, name) => {
    expect(skinUploadName(fileName)).toBe(name);
  });

  test("a PNG by name or by type passes; anything else is refused before reading", async () => {
    expect(isPngFile({ name: "SKIN.PNG", type: "application/octet-stream" })).toBe(true);
    expect(isPngFile({ name: "skin", type: "image/png" })).toBe(true);
    expect(isPngFile({ name: "skin.jpg", type: "image/jpeg" })).toBe(false);
    await expect(readSkinFile(new File(["x"], "skin.jpg", { type: "image/jpeg" }))).rejects.toMatchObject({
      name: "SkinFileError",
      key: "ui.wardrobe.import.invalid_texture",
    });
  });

  test("a 64×32 figure mirrors the right limbs; a 64×64 one draws overlays and real left limbs", async () => {
    const legacy = figureParts("slim", 32);
    expect(legacy.filter((part) => part.mirrored).map((part) => part.target)).toEqual([
      [8, 20],
      [12, 8],
    ]);
    expect(legacy).toHaveLength(7);
    const modern = figureParts("slim", 64);
    expect(modern).toHaveLength(12);
    expect(modern.some((part) => part.mirrored)).toBe(false);
    expect(modern.find((part) => part.source[0] === 44 && part.source[1] === 20)).toEqual({
      source: [44, 20, 3, 12],
      target: [1, 8],
    });
  });
});

describe("wardrobe page", () => {
  async function mountPage() {
    store.setState({ account: sampleAccount });
    render(<WardrobePage />);
    await act(settle);
  }

  test("delete waits for the answer: no keeps everything, yes deletes and moves the selection", async () => {
    control.reply("skins_list", [skin("mine", { equipped: true }), skin("preset:hunter", { nameKey: "ui.wardrobe.skin.hunter" })]);
    await mountPage();
    expect(screen.getByRole("button", { name: "Hunter" })).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: /Delete skin/ }));
    await act(settle);
    expect(screen.getByRole("alertdialog", { name: "Delete “mine” from your account?" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Keep" }));
    await act(settle);
    expect(control.callsOf("skins_delete")).toHaveLength(0);

    control.reply("skins_delete", [skin("preset:hunter", { nameKey: "ui.wardrobe.skin.hunter", equipped: true })]);
    fireEvent.click(screen.getByRole("button", { name: /Delete skin/ }));
    await act(settle);
    fireEvent.click(screen.getByRole("button", { name: "Yes, delete" }));
    await act(settle);
    expect(control.callsOf("skins_delete")[0].args).toEqual({ id: "mine" });
    expect(toastTexts()).toEqual(['success: Deleted "mine".']);
    // The selection is now the equipped preset, which offers no delete.
    expect(screen.getByRole("button", { name: "Hunter" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.queryByRole("button", { name: /Delete skin/ })).toBeNull();
  });

  test("the filter matches display names; spaces match everything", async () => {
    control.reply("skins_list", [
      skin("mine"),
      skin("preset:hunter", { nameKey: "ui.wardrobe.skin.hunter" }),
      skin("preset:x", { nameKey: "ui.wardrobe.skin.unknown_key" }),
    ]);
    await mountPage();
    const filter = screen.getByLabelText("Search skins");
    fireEvent.change(filter, { target: { value: "  HUNT " } });
    expect(screen.getByRole("button", { name: "Hunter" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "ui.wardrobe.skin.unknown_key" })).toBeNull();
    expect(screen.getByText("Nothing matches “  HUNT ”.", { normalizer: (text) => text })).toBeTruthy();
    fireEvent.change(filter, { target: { value: "unknown_key" } });
    expect(screen.getByRole("button", { name: "ui.wardrobe.skin.unknown_key" })).toBeTruthy();
    fireEvent.change(filter, { target: { value: "   " } });
    for (const name of ["mine", "Hunter", "ui.wardrobe.skin.unknown_key"]) {
      expect(screen.getByRole("button", { name }), name).toBeTruthy();
    }
  });

  test("equip names the player; signing out shows the no-account view", async () => {
    control.reply("skins_list", [skin("mine"), skin("preset:hunter", { nameKey: "ui.wardrobe.skin.hunter" })]);
    control.reply("skins_equip", [skin("mine", { equipped: true }), skin("preset:hunter", { nameKey: "ui.wardrobe.skin.hunter" })]);
    await mountPage();
    fireEvent.click(screen.getByRole("button", { name: "Use" }));
    await act(settle);
    expect(toastTexts()).toEqual(['success: Equipped "mine" for Aldric.']);
    expect(screen.getByRole("button", { name: "Selected" })).toHaveProperty("disabled", true);

    act(() => store.setState({ account: null }));
    expect(screen.getByText("Select an account first in the Accounts tab.")).toBeTruthy();
    act(() => store.setState({ account: sampleAccount }));
    await act(settle);
    expect(control.callsOf("skins_list")).toHaveLength(2);
  });
});
