import { ImageOff } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useLauncherApp } from "../../app/context";
import type { ScreenshotEntry } from "../../host/types";

/** The address once its picture is decoded, so the loading state stays until the picture can be shown whole. */
function decoded(address: string): Promise<string> {
  if (typeof Image === "undefined") return Promise.resolve(address);
  const probe = new Image();
  probe.src = address;
  return typeof probe.decode === "function" ? probe.decode().then(() => address) : Promise.resolve(address);
}

/** A tile's preview (loaded once near the view, shared through the cache) or the viewer's full image. */
export function ScreenshotThumb({
  shot,
  full = false,
  className = "",
}: {
  shot: ScreenshotEntry;
  full?: boolean;
  className?: string;
}) {
  const { bridge, thumbnails } = useLauncherApp();
  const isHosted = bridge.hosted;
  const holder = useRef<HTMLDivElement>(null);
  const [visible, setVisible] = useState(full || !isHosted);
  const [source, setSource] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const { id, path, sizeBytes, takenAt } = shot;

  // Any change of identity starts over.
  useEffect(() => {
    setVisible(full || !isHosted);
    setSource(null);
    setFailed(false);
  }, [id, path, sizeBytes, takenAt, full]);

  useEffect(() => {
    if (visible) return;
    const element = holder.current;
    if (!element || typeof IntersectionObserver === "undefined") {
      setVisible(true);
      return;
    }
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((entry) => entry.isIntersecting)) {
          observer.disconnect();
          setVisible(true);
        }
      },
      { rootMargin: "240px" },
    );
    observer.observe(element);
    return () => observer.disconnect();
  }, [visible, id, path, sizeBytes, takenAt, full]);

  useEffect(() => {
    if (!visible) return;
    if (!isHosted) {
      setSource(path);
      return;
    }
    let current = true;
    const request = full ? bridge.invokeCommand("screenshots_read", { id }) : thumbnails.get(shot);
    request.then(decoded).then(
      (address) => current && setSource(address),
      () => current && setFailed(true),
    );
    return () => {
      current = false;
    };
    // The shot's identity fields are the dependencies; the object itself changes on every listing.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [visible, id, path, sizeBytes, takenAt, full]);

  if (failed) {
    return (
      <div
        ref={holder}
        role="img"
        aria-label={shot.name}
        className={`grid place-items-center bg-black/50 text-ink-muted ${className}`}
      >
        <ImageOff aria-hidden className="size-6" />
      </div>
    );
  }
  if (source === null) {
    // The viewer's box has no size of its own until the picture is there: give it the shot's proportions.
    const box = full
      ? { style: { aspectRatio: shot.width && shot.height ? `${shot.width} / ${shot.height}` : "16 / 9" }, className: "h-full" }
      : { style: undefined, className: "" };
    // Only a preview on its way pulses: hundreds of tiles far from the view pulsing cost the page a rendering update
    // every frame for nothing anyone sees.
    return (
      <div
        ref={holder}
        aria-hidden
        data-loading={visible ? "pending" : "waiting"}
        style={box.style}
        className={`bg-black/50 ${visible ? "motion-safe:animate-pulse" : ""} ${box.className} ${className}`}
      />
    );
  }
  return (
    <img
      src={source}
      alt={shot.name}
      draggable={false}
      className={className}
      onError={() => {
        if (!full) thumbnails.forget(shot);
        setFailed(true);
      }}
    />
  );
}
