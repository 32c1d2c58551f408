import type { HTMLAttributes, ReactNode } from "react";

export function Panel({
  padded = true,
  className = "",
  ...rest
}: HTMLAttributes<HTMLDivElement> & { padded?: boolean }) {
  return <div className={`glass rounded-panel shadow-panel ${padded ? "p-5" : ""} ${className}`} {...rest} />;
}

export function SectionHeading({ title, hint }: { title: ReactNode; hint?: ReactNode }) {
  return (
    <div className="flex items-baseline justify-between gap-4">
      <h2 className="font-display text-2xl font-semibold text-ink-title">{title}</h2>
      {hint !== undefined && hint !== null && <span className="text-xs text-ink-muted">{hint}</span>}
    </div>
  );
}

export function EmptyState({ title, hint }: { title: ReactNode; hint?: ReactNode }) {
  return (
    <div className="flex flex-col items-center justify-center gap-1.5 rounded-panel border border-dashed border-white/12 px-6 py-10 text-center">
      <div className="text-ink-body">{title}</div>
      {hint !== undefined && hint !== null && <div className="text-xs text-ink-muted">{hint}</div>}
    </div>
  );
}

export function ShimmerBlock({ className = "", style }: { className?: string; style?: React.CSSProperties }) {
  return (
    <div className={`relative overflow-hidden bg-white/[0.04] ${className}`} style={style} aria-hidden>
      <div className="absolute inset-0 bg-gradient-to-r from-transparent via-white/[0.06] to-transparent motion-safe:animate-shimmer" />
    </div>
  );
}

export function SkeletonRows({ rows = 3, height = 74 }: { rows?: number; height?: number }) {
  return (
    <div className="flex flex-col gap-2.5">
      {Array.from({ length: rows }, (_, index) => (
        <ShimmerBlock key={index} className="w-full rounded-panel" style={{ height }} />
      ))}
    </div>
  );
}
