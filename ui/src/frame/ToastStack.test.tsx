import { act } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { LauncherStoreApi } from "../store/launcherStore";
import { render, useHostedPage } from "../testing/fakeHost";
import { ToastStack } from "./ToastStack";
import type { Box } from "./toastPlace";

let store: LauncherStoreApi;
useHostedPage((hosted) => ({ store } = hosted));

// jsdom lays nothing out: the boxes of the frame, its controls and texts are given here, the column is 448 x 60, and
// the element on top at a point is the last one placed there (a dialog placed last covers what is under it).
const frameBox: Box = { left: 0, top: 0, right: 1000, bottom: 640 };
const boxes = new Map<Element, Box>();

const rect = ({ left, top, right, bottom }: Box) =>
  ({ left, top, right, bottom, x: left, y: top, width: right - left, height: bottom - top, toJSON: () => ({}) }) as DOMRect;
const zero: Box = { left: 0, top: 0, right: 0, bottom: 0 };
const inside = (box: Box, x: number, y: number) => x >= box.left && x < box.right && y >= box.top && y < box.bottom;

beforeEach(() => {
  boxes.clear();
  vi.spyOn(HTMLElement.prototype, "offsetParent", "get").mockImplementation(function (this: HTMLElement) {
    return this.parentElement;
  });
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
    if (this instanceof HTMLElement && this.dataset.place !== undefined) return rect({ left: 0, top: 0, right: 448, bottom: 60 });
    return rect(boxes.get(this) ?? zero);
  });
  document.elementFromPoint = (x: number, y: number) =>
    [...boxes].reverse().find(([, box]) => inside(box, x, y))?.[0] ?? null;
  Range.prototype.getBoundingClientRect = function (this: Range) {
    return rect(boxes.get(this.startContainer.parentElement as Element) ?? zero);
  };
});

afterEach(() => {
  delete (document as Partial<Document>).elementFromPoint;
  delete (Range.prototype as Partial<Range>).getBoundingClientRect;
});

// What the frame holds besides the toasts: buttons and titles at given places, and perhaps a dialog over them all.
interface Layout {
  controls?: Box[];
  texts?: Box[];
  dialog?: boolean;
}

const at = (left: number, top: number, width = 80, height = 32): Box => ({ left, top, right: left + width, bottom: top + height });
// The image viewer's footer: Copy, Save as…, Show in folder, Delete across the bottom centre.
const viewerButtons = [at(330, 580), at(420, 580), at(510, 580), at(600, 580)];

function showFrame(layout: Layout) {
  const { container } = render(
    <div className="frame">
      {layout.controls?.map((_, i) => <button key={`c${i}`} type="button" aria-label={`control ${i}`} />)}
      {layout.texts?.map((_, i) => <h3 key={`t${i}`}>Title {i}</h3>)}
      {layout.dialog && <div role="dialog" />}
      <ToastStack />
    </div>,
  );
  const frame = container.querySelector(".frame") as HTMLElement;
  boxes.set(frame, frameBox);
  container.querySelectorAll("button").forEach((button, i) => boxes.set(button, layout.controls![i]));
  container.querySelectorAll("h3").forEach((title, i) => boxes.set(title, layout.texts![i]));
  const dialog = container.querySelector('[role="dialog"]');
  if (dialog) boxes.set(dialog, frameBox);
  return { column: () => frame.querySelector<HTMLElement>("[data-place]")!, frame };
}

describe("toast stack", () => {
  test.each<[string, string, Layout]>([
    ["nothing under the bottom centre", "bottom", { controls: [at(40, 300)] }],
    ["the viewer's buttons along the bottom", "top-right", { controls: viewerButtons }],
    ["the viewer's buttons and a title top right", "top-left", { controls: viewerButtons, texts: [at(700, 100, 200, 20)] }],
    ["buttons it cannot reach under an open dialog", "bottom", { controls: viewerButtons, dialog: true }],
  ])("over a frame with %s, a toast shows at the %s", (_, place, layout) => {
    const { column } = showFrame(layout);
    expect(column().dataset.place).toBe("bottom");
    act(() => store.getState().toast("Saved"));
    expect(column().dataset.place).toBe(place);
    expect(column().textContent).toContain("Saved");
  });

  test("the place is chosen again when the window is resized", () => {
    const { frame } = showFrame({ controls: [at(40, 300)] });
    act(() => store.getState().toast("Saved"));
    const column = frame.querySelector<HTMLElement>("[data-place]")!;
    expect(column.dataset.place).toBe("bottom");
    // The control is now under the bottom centre (the window got narrower).
    boxes.set(frame.querySelector("button")!, viewerButtons[1]);
    act(() => window.dispatchEvent(new Event("resize")));
    expect(column.dataset.place).toBe("bottom-right");
  });
});
