import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { PageTooltip, tooltipDelayMs } from "./PageTooltip";

afterEach(() => vi.useRealTimers());

describe("page tooltips", () => {
  test("shows an element's title after the pointer rests on it, and goes when the pointer leaves or presses", () => {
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

    fireEvent.pointerOver(screen.getByText("face"));
    act(() => vi.advanceTimersByTime(tooltipDelayMs));
    expect(screen.getByRole("tooltip")).toBeTruthy();
    fireEvent.pointerDown(screen.getByText("face"));
    expect(screen.queryByRole("tooltip")).toBeNull();

    // Out of the window before the delay: nothing shows later.
    fireEvent.pointerOver(screen.getByText("face"));
    fireEvent.pointerOut(screen.getByText("face"), { relatedTarget: null });
    act(() => vi.advanceTimersByTime(tooltipDelayMs));
    expect(screen.queryByRole("tooltip")).toBeNull();
  });
});
