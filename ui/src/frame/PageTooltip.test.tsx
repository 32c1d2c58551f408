import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, onTestFinished, test, vi } from "vitest";
import { PageTooltip, tooltipDelayMs } from "./PageTooltip";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("page tooltips", () => {
  test("shows an element's title after the pointer rests on it, and goes when the pointer leaves", () => {
    vi.useFakeTimers();
    render(
      <>
        <button type="button" title="Account (Ctrl+2)">
          <span>face</span>
        </button>
        <p>plain</p>
        <PageTooltip />
      </>,
    );
    fireEvent.pointerOver(screen.getByText("face"));
    expect(screen.queryByRole("tooltip")).toBeNull();
    act(() => vi.advanceTimersByTime(tooltipDelayMs));
    expect(screen.getByRole("tooltip").textContent).toBe("Account (Ctrl+2)");

    // Onto an element without a title: gone at once.
    fireEvent.pointerOver(screen.getByText("plain"));
    expect(screen.queryByRole("tooltip")).toBeNull();

    // Out of the window before the delay: nothing shows later.
    fireEvent.pointerOver(screen.getByText("face"));
    fireEvent.pointerOut(screen.getByText("face"), { relatedTarget: null });
    act(() => vi.advanceTimersByTime(tooltipDelayMs));
    expect(screen.queryByRole("tooltip")).toBeNull();
  });

  // Whatever the player does next takes the tooltip away: shown, it goes at once; still waiting, it never shows.
  test.each([
    ["a press", (at: Element) => fireEvent.pointerDown(at)],
    ["a key", (at: Element) => fireEvent.keyDown(at, { key: "a" })],
    ["the wheel", (at: Element) => fireEvent.wheel(at, { deltaY: 40 })],
    ["the window losing focus", () => fireEvent.blur(window)],
    ["a new window size", () => fireEvent(window, new Event("resize"))],
  ])("goes on %s", (_, perform) => {
    vi.useFakeTimers();
    render(
      <>
        <button type="button" title="Account (Ctrl+2)">
          <span>face</span>
        </button>
        <PageTooltip />
      </>,
    );
    const face = screen.getByText("face");
    fireEvent.pointerOver(face);
    act(() => vi.advanceTimersByTime(tooltipDelayMs));
    expect(screen.getByRole("tooltip").textContent).toBe("Account (Ctrl+2)");
    perform(face);
    expect(screen.queryByRole("tooltip")).toBeNull();

    // The pointer moves on and comes back: the tooltip waits its delay again, and the same action cancels it.
    fireEvent.pointerOver(document.body);
    fireEvent.pointerOver(face);
    perform(face);
    act(() => vi.advanceTimersByTime(tooltipDelayMs));
    expect(screen.queryByRole("tooltip")).toBeNull();
  });
});

// jsdom lays nothing out: the window, the element and the tooltip get their sizes here, as the browser would report
// them. The tooltip's box follows the left and top the component gives it, and its width is its natural one.
describe("tooltip placement", () => {
  const view = { width: 1180, height: 720 };
  const oneLine = { width: 240, height: 28 };
  let tip = oneLine;
  const gap = 8;
  const px = (value: string) => (value === "" ? 0 : Number(value.replace(/px$/, "")));

  function showAt(anchor: { left: number; top: number; width: number; height: number }, size = oneLine) {
    tip = size;
    vi.useFakeTimers();
    for (const [name, value] of [["innerWidth", view.width], ["innerHeight", view.height]] as const) {
      const before = Object.getOwnPropertyDescriptor(window, name);
      Object.defineProperty(window, name, { configurable: true, value });
      onTestFinished(() => {
        if (before) Object.defineProperty(window, name, before);
      });
    }
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      if (this instanceof HTMLElement && this.getAttribute("role") === "tooltip") {
        return new DOMRect(px(this.style.left), px(this.style.top), tip.width, tip.height);
      }
      if (this instanceof HTMLElement && this.title !== "") {
        return new DOMRect(anchor.left, anchor.top, anchor.width, anchor.height);
      }
      return new DOMRect(0, 0, 0, 0);
    });
    render(
      <>
        <button type="button" title="Share the launcher log and copy the link">
          <span>share</span>
        </button>
        <PageTooltip />
      </>,
    );
    fireEvent.pointerOver(screen.getByText("share"));
    act(() => vi.advanceTimersByTime(tooltipDelayMs));
    const shown = screen.getByRole("tooltip");
    return { shown, left: px(shown.style.left), top: px(shown.style.top) };
  }

  test.each([
    // anchor box; where the tooltip must then sit
    ["in the middle", { left: 560, top: 300, width: 60, height: 32 }, { left: 590 - 120, top: 332 + gap }],
    ["at the right edge", { left: 1130, top: 300, width: 38, height: 32 }, { left: view.width - gap - oneLine.width, top: 332 + gap }],
    ["at the left edge", { left: 2, top: 300, width: 36, height: 32 }, { left: gap, top: 332 + gap }],
    ["at the top edge", { left: 560, top: 0, width: 60, height: 32 }, { left: 590 - 120, top: 32 + gap }],
    ["at the bottom edge", { left: 560, top: 690, width: 60, height: 24 }, { left: 590 - 120, top: 690 - gap - oneLine.height }],
    ["in the bottom right corner", { left: 1150, top: 696, width: 30, height: 24 }, { left: view.width - gap - oneLine.width, top: 696 - gap - oneLine.height }],
    // Room below for one line but not for two: the two lines move up to stay in the window.
    ["just above the bottom, with two lines", { left: 560, top: 630, width: 60, height: 32 }, { left: 590 - 160, top: view.height - gap - 48 }, { width: 320, height: 48 }],
  ])("an element %s gets its tooltip at natural width, inside the window", (_, anchor, expected, size = oneLine) => {
    const { shown, left, top } = showAt(anchor, size);
    expect(shown.style.visibility).toBe("");
    expect({ left, top }).toEqual(expected);
    // Nothing narrows it: no width or shifting transform of its own, and the room right of its left edge (which a
    // fixed box shrinks to fit) holds its natural width.
    expect(shown.style.width).toBe("");
    expect(shown.style.transform).toBe("");
    expect(view.width - left).toBeGreaterThanOrEqual(tip.width);
    expect(left).toBeGreaterThanOrEqual(gap);
    expect(left + tip.width).toBeLessThanOrEqual(view.width - gap);
    expect(top).toBeGreaterThanOrEqual(gap);
    expect(top + tip.height).toBeLessThanOrEqual(view.height - gap);
    // Below the element, or above it near the bottom; never over it.
    const overlaps = top < anchor.top + anchor.height && top + tip.height > anchor.top;
    expect(overlaps).toBe(false);
  });
});
