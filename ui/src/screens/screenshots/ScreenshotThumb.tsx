import { ImageOff } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useLauncherApp } from "../../app/context";
import type { ScreenshotEntry } from "../../host/types";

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
    request.then(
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
    return <div ref={holder} aria-hidden className={`bg-black/50 motion-safe:animate-pulse ${className}`} />;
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
