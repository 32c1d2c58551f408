import { useEffect, useRef } from "react";

/** While active, Esc anywhere in the window calls the callback. */
export function useEscapeKey(callback: () => void, active = true): void {
  const latest = useRef(callback);
  latest.current = callback;
  useEffect(() => {
    if (!active) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      latest.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [active]);
}

export function isEditableTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  const editable = target.getAttribute("contenteditable");
  if (target.isContentEditable || (editable !== null && editable !== "false")) return true;
  return target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement;
}

export function isInteractiveTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (isEditableTarget(target)) return true;
  if (target instanceof HTMLButtonElement || target instanceof HTMLAnchorElement) return true;
  const role = target.getAttribute("role");
  if (role === "button" || role === "link") return true;
  return target !== document.body && target.tabIndex >= 0;
}
