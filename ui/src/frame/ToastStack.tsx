import { CircleCheck, Info, TriangleAlert, X } from "lucide-react";
import { useLauncherStore } from "../app/context";
import { type ToastTone } from "../store/launcherStore";

export const toastTones: Record<ToastTone, { icon: typeof Info; className: string }> = {
  info: { icon: Info, className: "text-ink-body" },
  success: { icon: CircleCheck, className: "text-success" },
  danger: { icon: TriangleAlert, className: "text-danger-soft" },
};

/** At most this many toasts show at once; older ones leave first, so a burst never covers the header. */
export const visibleToastLimit = 5;

export function ToastStack() {
  const toasts = useLauncherStore((state) => state.toasts).slice(-visibleToastLimit);
  const dismiss = useLauncherStore((state) => state.dismissToast);
  return (
    // At most about a third of the window high, the newest at the bottom: older toasts never climb over the page's fields.
    <div className="pointer-events-none absolute inset-x-0 bottom-6 z-[70] mx-auto flex max-h-[34%] w-full max-w-md flex-col items-stretch justify-end gap-2 overflow-hidden px-4">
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
