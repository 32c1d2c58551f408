import { useState, type ButtonHTMLAttributes, type InputHTMLAttributes } from "react";

export function Switch({
  checked,
  onChange,
  label,
  disabled,
}: {
  checked: boolean;
  onChange: (checked: boolean) => void;
  label?: string;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className={`relative inline-flex h-6 w-11 flex-none items-center rounded-pill border transition-colors disabled:opacity-45 ${
        checked ? "border-accent bg-accent" : "border-white/12 bg-white/[0.06]"
      }`}
    >
      <span
        aria-hidden
        className={`absolute left-[2px] size-[18px] rounded-pill shadow-control transition-transform duration-150 ${
          checked ? "translate-x-5 bg-surface-deep" : "bg-ink-body"
        }`}
      />
    </button>
  );
}

export function RangeSlider({
  value,
  min,
  max,
  step = 1,
  onChange,
  format,
  label,
}: {
  value: number;
  min: number;
  max: number;
  step?: number;
  onChange: (value: number) => void;
  format?: (value: number) => string;
  label?: string;
}) {
  const [active, setActive] = useState(false);
  const fraction = max === min ? 0 : Math.min(Math.max((value - min) / (max - min), 0), 1);
  const percent = fraction * 100;
  return (
    <div className="relative pt-7">
      {format && (
        <span
          className={`pointer-events-none absolute top-0 -translate-x-1/2 whitespace-nowrap rounded-control px-1.5 py-0.5 text-xs text-ink-title transition-transform ${
            active ? "scale-110 shadow-accent-glow" : ""
          }`}
          style={{ left: `calc(${percent}% + ${(0.5 - fraction) * 18}px)` }}
        >
          {format(value)}
        </span>
      )}
      <input
        type="range"
        aria-label={label}
        min={min}
        max={max}
        step={step}
        value={value}
        onChange={(event) => onChange(Number(event.target.value))}
        onPointerDown={() => setActive(true)}
        onPointerUp={() => setActive(false)}
        onFocus={() => setActive(true)}
        onBlur={() => setActive(false)}
        className="velmora-range h-1.5 w-full cursor-pointer appearance-none rounded-pill accent-accent"
        style={{
          background: `linear-gradient(90deg, var(--color-accent-deep), var(--color-accent) ${percent}%, rgb(255 255 255 / 0.08) ${percent}%)`,
        }}
      />
    </div>
  );
}

// No outline reset here: the keyboard focus ring of every control applies to text fields too.
export const textFieldClass =
  "h-10 rounded-control border border-white/10 bg-black/30 px-3 text-sm text-ink-title transition-colors placeholder:text-ink-muted focus:border-accent";

export function TextField({ className = "", ...rest }: InputHTMLAttributes<HTMLInputElement>) {
  return (
    <input
      className={`${textFieldClass} ${className}`}
      {...rest}
    />
  );
}

export function ChoiceChip({
  active = false,
  className = "",
  type = "button",
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & { active?: boolean }) {
  return (
    <button
      type={type}
      aria-pressed={active}
      className={`inline-flex h-8 items-center gap-1.5 rounded-pill border px-3.5 text-[13px] transition-colors ${
        active
          ? "border-accent/70 bg-accent/15 text-accent-light"
          : "border-white/10 bg-white/[0.03] text-ink-body hover:border-white/20 hover:text-ink-title"
      } ${className}`}
      {...rest}
    />
  );
}
