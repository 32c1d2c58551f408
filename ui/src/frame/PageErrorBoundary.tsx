import { TriangleAlert } from "lucide-react";
import { Component, type ErrorInfo, type ReactNode } from "react";
import { useLauncherStore } from "../app/context";
import { useInline } from "../i18n/hooks";
import { Button } from "../kit";

function PageFailure({ onRetry }: { onRetry: () => void }) {
  const inline = useInline();
  const page = useLauncherStore((state) => state.page);
  const setPage = useLauncherStore((state) => state.setPage);
  return (
    <div role="alert" className="flex h-full flex-col items-center justify-center gap-3 px-6 text-center">
      <TriangleAlert aria-hidden className="size-6 text-danger-soft" />
      <p className="text-ink-title">{inline("Не удалось показать эту страницу.", "This page could not be shown.")}</p>
      <p className="max-w-md text-[13px] text-ink-muted">
        {inline("Ошибка записана в консоль. Попробуйте ещё раз или вернитесь на главную.", "The error was written to the console. Try again or go back to the launch page.")}
      </p>
      <div className="flex gap-2">
        <Button size="sm" onClick={onRetry}>
          {inline("Попробовать снова", "Try again")}
        </Button>
        {page !== "launch" && (
          <Button size="sm" variant="primary" onClick={() => setPage("launch")}>
            {inline("На главную", "Back to launch")}
          </Button>
        )}
      </div>
    </div>
  );
}

/** Keeps the frame when a screen throws while rendering: the page area shows the failure instead. */
export class PageErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("A page failed to render", error, info.componentStack);
  }

  render(): ReactNode {
    if (this.state.failed) return <PageFailure onRetry={() => this.setState({ failed: false })} />;
    return this.props.children;
  }
}
