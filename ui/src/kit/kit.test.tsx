import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Share2 } from "lucide-react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { boxShape, spinnersIn } from "../testing/boxShape";
import { Button, type ButtonSize, RangeSlider, Switch, isEditableTarget, isInteractiveTarget, useEscapeKey } from ".";

afterEach(cleanup);

describe("component kit", () => {
  test.each([
    { progress: undefined, fill: null },
    { progress: null, fill: "sweep" },
    { progress: 0.4, fill: "40%" },
    { progress: 1.7, fill: "100%" },
    { progress: -1, fill: "0%" },
  ])("a button with progress $progress shows $fill", ({ progress, fill }) => {
    render(<Button progress={progress}>Go</Button>);
    const marks = screen.getByRole("button").querySelectorAll("span[aria-hidden]");
    if (fill === null) expect(marks).toHaveLength(0);
    else if (fill === "sweep") expect(marks[0].className).toContain("animate-sweep");
    else expect((marks[0] as HTMLElement).style.width).toBe(fill);
  });

  test("a loading button is inert and busy", () => {
    const click = vi.fn();
    render(<Button loading onClick={click}>Save</Button>);
    fireEvent.click(screen.getByRole("button"));
    expect(click).not.toHaveBeenCalled();
    expect(screen.getByRole("button").getAttribute("aria-busy")).toBe("true");
  });

  // A busy button must not grow: the rows around it would move for as long as the work runs.
  test.each([
    { size: "sm", label: "Refresh" },
    { size: "md", label: "Import" },
    { size: "lg", label: "Delete" },
    { size: "hero", label: "Play" },
    { size: "sm", label: null },
  ] as Array<{ size: ButtonSize; label: string | null }>)(
    "a $size button with an icon and label $label keeps its box while loading: the spinner takes the icon's place",
    ({ size, label }) => {
      const { rerender } = render(
        <Button size={size} icon={Share2}>
          {label}
        </Button>,
      );
      const button = screen.getByRole("button");
      const idle = boxShape(button);
      expect(spinnersIn(button)).toHaveLength(0);
      rerender(
        <Button size={size} icon={Share2} loading>
          {label}
        </Button>,
      );
      expect(boxShape(button)).toBe(idle);
      expect(spinnersIn(button)).toHaveLength(1);
      expect(button.querySelectorAll("svg")).toHaveLength(1);
      expect(button.querySelector("svg.lucide-share-2")).toBeNull();
      expect(button.getAttribute("aria-busy")).toBe("true");
    },
  );

  test("a loading button without an icon still shows a spinner before its label", () => {
    render(<Button loading>Use</Button>);
    const button = screen.getByRole("button");
    expect(spinnersIn(button)).toHaveLength(1);
    expect(button.firstElementChild?.matches("svg.animate-spin")).toBe(true);
    expect(button.textContent).toBe("Use");
  });

  test("a switch announces its state and reports the opposite value", () => {
    const change = vi.fn();
    render(<Switch checked label="Full screen" onChange={change} />);
    const control = screen.getByRole("switch", { name: "Full screen" });
    expect(control.getAttribute("aria-checked")).toBe("true");
    fireEvent.click(control);
    expect(change).toHaveBeenCalledWith(false);
  });

  test.each([
    { value: 2048, min: 2048, max: 10240, left: "calc(0% + 9px)" },
    { value: 10240, min: 2048, max: 10240, left: "calc(100% - 9px)" },
    { value: 4096, min: 4096, max: 4096, left: "calc(0% + 9px)" },
  ])("the slider label for $value between $min and $max sits at $left", ({ value, min, max, left }) => {
    render(<RangeSlider value={value} min={min} max={max} onChange={() => {}} format={(v) => `${v} MB`} />);
    expect(screen.getByText(`${value} MB`).style.left).toBe(left);
  });

  test("Esc reaches the callback only while active", () => {
    const onEscape = vi.fn();
    function Probe({ active }: { active: boolean }) {
      useEscapeKey(onEscape, active);
      return null;
    }
    const { rerender } = render(<Probe active={false} />);
    fireEvent.keyDown(window, { key: "Escape" });
    rerender(<Probe active />);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onEscape).toHaveBeenCalledTimes(1);
  });

  test("target tests", () => {
    document.body.innerHTML = `
      <input id="text" /><textarea id="area"></textarea><select id="pick"></select>
      <button id="button"></button><a id="link" href="#"></a><div id="role" role="link"></div>
      <div id="tabbable" tabindex="0"></div><div id="plain"></div><div id="edit" contenteditable="true"></div>`;
    const at = (id: string) => document.getElementById(id);
    const editable = ["text", "area", "pick", "edit"];
    const interactive = [...editable, "button", "link", "role", "tabbable"];
    for (const id of ["text", "area", "pick", "button", "link", "role", "tabbable", "plain", "edit"]) {
      expect(isEditableTarget(at(id)), id).toBe(editable.includes(id));
      expect(isInteractiveTarget(at(id)), id).toBe(interactive.includes(id));
    }
    expect(isInteractiveTarget(document.body)).toBe(false);
    document.body.innerHTML = "";
  });
});
