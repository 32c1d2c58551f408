import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { PageTooltip, tooltipDelayMs } from "./PageTooltip";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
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
