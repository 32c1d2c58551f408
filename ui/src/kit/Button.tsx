import { LoaderCircle, type LucideIcon } from "lucide-react";
import type { ButtonHTMLAttributes, ReactNode, Ref } from "react";

export type ButtonVariant = "primary" | "ghost" | "outline" | "danger";
export type ButtonSize = "sm" | "md" | "lg" | "hero";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  loading?: boolean;
  /** undefined: nothing; null: an indeterminate sweep; a number: a fill of that share. */
  progress?: number | null;
  /** The leading icon. While loading, the spinner takes its place in the same box, so the button keeps its size. */
  icon?: LucideIcon;
  children?: ReactNode;
  ref?: Ref<HTMLButtonElement>;
}

const variants: Record<ButtonVariant, string> = {
  primary:
    "bg-accent text-surface-deep shadow-accent-glow hover:bg-accent-light hover:shadow-[0_14px_40px_-14px_rgb(190_154_60/0.85)]",
  ghost: "bg-transparent text-ink-body hover:bg-white/5 hover:text-ink-title",
  outline: "border border-white/12 bg-white/[0.03] text-ink-title hover:border-white/20 hover:bg-white/[0.06]",
  danger: "border border-danger/60 bg-danger-surface text-danger-soft hover:border-danger hover:text-ink-title",
};

// The leading icon's box by button size (the spinner of a button with an icon fills the same box).
const iconSizes: Record<ButtonSize, string> = {
  sm: "size-3.5",
  md: "size-4",
  lg: "size-4",
  hero: "size-5",
};

const sizes: Record<ButtonSize, string> = {
  sm: "h-8 px-3 text-[13px] gap-1.5 rounded-control",
  md: "h-10 px-4 text-[14px] gap-2 rounded-control",
  lg: "h-12 px-5 text-[15px] gap-2 rounded-control",
  hero: "h-[62px] px-8 text-[18px] gap-3 font-display font-semibold rounded-panel",
};

export function Button({
  variant = "outline",
  size = "md",
  loading = false,
  progress,
  icon: Icon,
  disabled,
  className = "",
  children,
  type = "button",
  ...rest
}: ButtonProps) {
  const inert = disabled || loading;
  return (
    <button
      type={type}
      disabled={inert}
      aria-busy={loading || undefined}
      className={`relative inline-flex items-center justify-center overflow-hidden whitespace-nowrap font-medium transition-[background-color,box-shadow,color,border-color,transform] duration-150 active:translate-y-px disabled:pointer-events-none disabled:opacity-45 ${variants[variant]} ${sizes[size]} ${className}`}
      {...rest}
    >
      {progress === null && (
        <span aria-hidden className="pointer-events-none absolute inset-y-0 left-0 w-1/3 animate-sweep bg-white/15" />
      )}
      {typeof progress === "number" && (
        <span
          aria-hidden
          className="pointer-events-none absolute inset-y-0 left-0 bg-white/15 transition-[width] duration-300 ease-out"
          style={{ width: `${Math.min(Math.max(progress, 0), 1) * 100}%` }}
        />
      )}
      {Icon ? (
        <span aria-hidden className={`relative inline-grid flex-none place-items-center ${iconSizes[size]}`}>
          {loading ? <LoaderCircle className="size-full animate-spin" /> : <Icon className="size-full" />}
        </span>
      ) : (
        loading && <LoaderCircle aria-hidden className="relative size-4 animate-spin" />
      )}
      {children !== undefined && children !== null && children !== false && (
        <span className="relative inline-flex items-center gap-[inherit]">{children}</span>
      )}
    </button>
  );
}

export function IconButton({ className = "", type = "button", ...rest }: ButtonHTMLAttributes<HTMLButtonElement>) {
  return (
    <button
      type={type}
      className={`inline-grid size-9 place-items-center rounded-control bg-transparent text-ink-body transition-colors hover:bg-white/5 hover:text-ink-title disabled:pointer-events-none disabled:opacity-45 ${className}`}
      {...rest}
    />
  );
}
