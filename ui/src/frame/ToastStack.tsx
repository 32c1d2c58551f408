import { CircleCheck, Info, TriangleAlert, X } from "lucide-react";
import { useLayoutEffect, useRef, useState } from "react";
import { useLauncherStore } from "../app/context";
import { type ToastTone } from "../store/launcherStore";
import { boxAt, chooseToastPlace, reachableControls, readableTexts, toastPlaces, type ToastPlace } from "./toastPlace";

export const toastTones: Record<ToastTone, { icon: typeof Info; className: string }> = {
  info: { icon: Info, className: "text-ink-body" },
  success: { icon: CircleCheck, className: "text-success" },
  danger: { icon: TriangleAlert, className: "text-danger-soft" },
};

/** At most this many toasts show at once; older ones leave first, so a burst never covers the header. */
export const visibleToastLimit = 5;

// Below the header the newest toast comes first, nearest the edge the column hangs from, and a burst too long for
// the column loses its oldest at the far end, never under the header.
const placeClasses: Record<ToastPlace, string> = {
  bottom: "bottom-6 left-1/2 -translate-x-1/2 flex-col",
  "bottom-right": "bottom-6 right-6 flex-col",
  "bottom-left": "bottom-6 left-6 flex-col",
  "top-right": "top-[76px] right-6 flex-col-reverse",
  "top-left": "top-[76px] left-6 flex-col-reverse",
  top: "top-[76px] left-1/2 -translate-x-1/2 flex-col-reverse",
};
const headerHeight = 64;

export function ToastStack() {
  const toasts = useLauncherStore((state) => state.toasts).slice(-visibleToastLimit);
  const dismiss = useLauncherStore((state) => state.dismissToast);
  const page = useLauncherStore((state) => state.page);
  const logsOpen = useLauncherStore((state) => state.logsOpen);
  const column = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<ToastPlace>("bottom");
  const count = toasts.length;

  // Centred at the bottom unless that covers a control the player can reach (the viewer's buttons, a settings
  // field, the log panel): then the first corner or edge that covers none, preferring one that covers no text.
  useLayoutEffect(() => {
    const element = column.current;
    const frameElement = element?.offsetParent;
    if (!element || !frameElement || count === 0) return;
    const choose = () => {
      const frame = frameElement.getBoundingClientRect();
      const { width, height } = element.getBoundingClientRect();
      const controls = reachableControls(frameElement, element);
      const boxOf = (candidate: ToastPlace) => boxAt(candidate, frame, width, height, headerHeight);
      const texts = readableTexts(frameElement, element, toastPlaces.map(boxOf));
      setPlace(chooseToastPlace(controls, boxOf, texts));
    };
    choose();
    window.addEventListener("resize", choose);
    return () => window.removeEventListener("resize", choose);
  }, [count, page, logsOpen]);

  return (
    // At most about a third of the window high, the newest at the bottom: older toasts never climb over the page's fields.
    <div
      ref={column}
      data-place={place}
      className={`pointer-events-none absolute z-[70] flex max-h-[34%] w-[min(28rem,calc(100%-2rem))] items-stretch justify-end gap-2 overflow-hidden ${placeClasses[place]}`}
    >
      {toasts.map((toast) => {
        const tone = toastTones[toast.tone];
        const Icon = tone.icon;
        return (
          <div
            key={toast.id}
            role="status"
            data-tone={toast.tone}
            // Only the dismiss button takes the pointer: a field under a toast can still be clicked and typed into.
            className="launcher-toast glass flex animate-page-in items-start gap-3 rounded-panel px-4 py-3 shadow-panel"
          >
            <Icon aria-hidden className={`mt-px size-4 flex-none ${tone.className}`} />
            <span className="flex-1 text-[13px] text-ink-title">{toast.text}</span>
            <button
              type="button"
              aria-label="×"
              className="pointer-events-auto -mr-1 text-ink-muted hover:text-ink-title"
              onClick={() => dismiss(toast.id)}
            >
              <X aria-hidden className="size-3.5" />
            </button>
          </div>
        );
      })}
    </div>
  );
}
