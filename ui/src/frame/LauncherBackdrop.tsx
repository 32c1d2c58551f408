import { useLauncherStore } from "../app/context";

export function LauncherBackdrop() {
  const muted = useLauncherStore((state) => state.page !== "launch");
  return (
    <div className={`launcher-backdrop ${muted ? "is-muted" : ""}`} aria-hidden>
      <div className="launcher-backdrop__image" />
      <div className="launcher-backdrop__shade" />
    </div>
  );
}
