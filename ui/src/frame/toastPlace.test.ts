import { describe, expect, test } from "vitest";
import { boxAt, chooseToastPlace, type Box } from "./toastPlace";

// A 1000 x 640 frame under a 64 px header, a column 448 x 60.
const frame: Box = { left: 0, top: 0, right: 1000, bottom: 640 };
const boxOf = (place: Parameters<typeof boxAt>[0]) => boxAt(place, frame, 448, 60, 64);
const control = (left: number, top: number, width = 80, height = 32): Box => ({ left, top, right: left + width, bottom: top + height });

describe("toast place", () => {
  test("the column sits 24 px from the frame's edges and just below the header", () => {
    expect(boxOf("bottom")).toEqual({ left: 276, top: 556, right: 724, bottom: 616 });
    expect(boxOf("bottom-right")).toEqual({ left: 528, top: 556, right: 976, bottom: 616 });
    expect(boxOf("top-left")).toEqual({ left: 24, top: 76, right: 472, bottom: 136 });
  });

  test.each([
    ["nothing under the bottom centre", [control(40, 300)], "bottom"],
    // The viewer's footer row: Copy, Save as…, Show in folder, Delete across the bottom centre.
    ["the viewer's buttons", [control(330, 580), control(420, 580), control(510, 580), control(600, 580)], "top-right"],
    // The settings column from 116 to 884 px: Width, Height and Apply low on the left, the switch on the right.
    ["fields low on both sides", [control(140, 570), control(240, 570), control(340, 570), control(820, 570, 44, 24)], "top-right"],
    ["controls everywhere but the top left", [control(300, 590), control(900, 590), control(30, 590), control(900, 90), control(500, 100)], "top-left"],
  ] as const)("%s", (_, controls, place) => {
    expect(chooseToastPlace(controls, boxOf)).toBe(place);
  });

  test.each([
    // The viewer: its buttons along the bottom, the close button top right, its title top left.
    [
      "the viewer's title is left readable",
      [control(330, 580), control(420, 580), control(510, 580), control(600, 580), control(940, 90, 32, 32)],
      [control(57, 100, 110, 20)],
      "top",
    ],
    ["text alone under the bottom centre keeps the toasts there", [control(40, 300)], [control(300, 580, 300, 24)], "bottom"],
    [
      "text under every place free of controls: the one that covers least",
      [control(330, 580)],
      [control(700, 100, 200, 20), control(100, 100, 200, 20), control(700, 580, 100, 20), control(880, 580, 60, 20)],
      "top-right",
    ],
    [
      "a text never outweighs a control",
      [control(330, 580), control(700, 580), control(100, 100), control(800, 100)],
      [control(450, 100, 100, 20)],
      "top",
    ],
  ] as const)("%s", (_, controls, texts, place) => {
    expect(chooseToastPlace(controls, boxOf, texts)).toBe(place);
  });

  test("when every place covers something, the one that covers fewest", () => {
    // A frame wide enough that no two places share a pixel.
    const wide = (place: Parameters<typeof boxAt>[0]) => boxAt(place, { left: 0, top: 0, right: 3000, bottom: 640 }, 448, 60, 64);
    const everywhere = ["bottom", "bottom-right", "bottom-left", "top-right", "top-left", "top"].flatMap((place) => {
      const box = wide(place as Parameters<typeof boxAt>[0]);
      return [control(box.left + 10, box.top + 10, 10, 10), control(box.left + 30, box.top + 10, 10, 10)];
    });
    const oneAtTopLeftOnly = everywhere.filter((_, index) => index !== 8);
    expect(chooseToastPlace(oneAtTopLeftOnly, wide)).toBe("top-left");
  });
});
