import { X } from "lucide-react";
import { useEffect, useRef, type ReactNode } from "react";
import { useInline } from "../../i18n/hooks";

/**
 * A modal dialog element that opens itself when shown. It closes on its close button, on Escape
 * and on a press on the backdrop (the dialog element itself, outside its content).
 */
export function ModalDialog({
  className,
  label,
  onClose,
  header,
  children,
}: {
  className: string;
  label: string;
  onClose: () => void;
  header: ReactNode;
  children: ReactNode;
}) {
  const inline = useInline();
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const dialog = ref.current;
    if (!dialog || dialog.open) return;
    if (typeof dialog.showModal === "function") dialog.showModal();
    else dialog.setAttribute("open", "");
  }, []);
  return (
    <dialog
      ref={ref}
      className={className}
      aria-label={label}
      onCancel={(event) => {
        event.preventDefault();
        onClose();
      }}
      onKeyDown={(event) => {
        if (event.key !== "Escape") return;
        event.preventDefault();
        onClose();
      }}
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div className="launch-dialog-content">
        <div className="launch-dialog-header">
          <div className="launch-dialog-heading">{header}</div>
          <button type="button" className="launch-dialog-close" aria-label={inline("Закрыть", "Close")} onClick={onClose}>
            <X aria-hidden size={18} strokeWidth={1.8} />
          </button>
        </div>
        {children}
      </div>
    </dialog>
  );
}
