import { Pause, Play } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslate } from "../../i18n/hooks";
import { EmptyState } from "../../kit";
import { FlatSkinFigure } from "./FlatSkinFigure";
import type { SkinModel } from "./skinFile";

type Viewer = import("skinview3d").SkinViewer;
type Walking = import("skinview3d").WalkingAnimation;

// The renderer is a large module: fetched once, the first time a preview mounts. A failed fetch is
// forgotten so the next visit tries again.
let viewerModule: Promise<typeof import("skinview3d")> | null = null;
const loadViewerModule = () =>
  (viewerModule ??= import("skinview3d").catch((error: unknown) => {
    viewerModule = null;
    throw error;
  }));

const degrees = (value: number) => (value * Math.PI) / 180;
const viewerModel = (model: SkinModel) => (model === "slim" ? "slim" : "default");

function applyRestPose(viewer: Viewer): void {
  const skin = viewer.playerObject.skin;
  skin.rightArm.rotation.x = degrees(-18);
  skin.leftArm.rotation.x = degrees(18);
  skin.rightLeg.rotation.x = degrees(20);
  skin.leftLeg.rotation.x = degrees(-20);
}

// While walking, a frame every 50 ms: the slow walk stays smooth, and a figure drawn by software GL (no GPU) keeps
// the web process under a core instead of every core it has. At rest nothing is drawn at all.
const walkFrameMs = 50;

/**
 * The viewer's own loop draws every animation frame even when nothing moves; it stays paused here, and the figure is
 * drawn once for each change (texture, model, pose, camera, size) and on a timer while it walks.
 */
function drawOnDemand(viewer: Viewer, walk: Walking) {
  let frame: number | null = null;
  let walkTimer: ReturnType<typeof setTimeout> | null = null;
  let last = 0;
  // While the figure is hidden (its texture failed), nothing is drawn at all.
  let hidden = false;
  const redraw = () => {
    if (hidden) return;
    frame ??= requestAnimationFrame(() => {
      frame = null;
      viewer.render();
    });
  };
  const step = () => {
    const now = performance.now();
    // A late timer (a busy machine, a hidden window) moves the walk on by at most a quarter second.
    walk.update(viewer.playerObject, Math.min((now - last) / 1000, 0.25));
    last = now;
    redraw();
    walkTimer = setTimeout(step, walkFrameMs);
  };
  const stopWalking = () => {
    if (walkTimer !== null) clearTimeout(walkTimer);
    walkTimer = null;
  };
  const cancelFrame = () => {
    if (frame !== null) cancelAnimationFrame(frame);
    frame = null;
  };
  viewer.controls.addEventListener("change", redraw);
  viewer.canvas.addEventListener("webglcontextrestored", redraw);
  window.addEventListener("resize", redraw);
  const sized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(redraw);
  sized?.observe(viewer.canvas);
  return {
    redraw,
    walking(on: boolean) {
      stopWalking();
      // Setting the animation puts the joints back; the timer below moves them.
      viewer.animation = on ? walk : null;
      if (!on) {
        applyRestPose(viewer);
        redraw();
        return;
      }
      last = performance.now();
      step();
    },
    /** Hidden, the walk ends (the figure is back at rest for when it shows again) and nothing is drawn. */
    visible(on: boolean) {
      hidden = !on;
      if (on) {
        redraw();
        return;
      }
      stopWalking();
      cancelFrame();
      viewer.animation = null;
      applyRestPose(viewer);
    },
    dispose() {
      stopWalking();
      cancelFrame();
      viewer.controls.removeEventListener("change", redraw);
      viewer.canvas.removeEventListener("webglcontextrestored", redraw);
      window.removeEventListener("resize", redraw);
      sized?.disconnect();
    },
  };
}
type Drawing = ReturnType<typeof drawOnDemand>;

/** What the preview shows: the 3-D figure, the flat figure when the renderer is unavailable, or a failed texture. */
type PreviewMode = "loading" | "viewer" | "flat" | "failed";

export function SkinPreview3D({ textureUrl, model }: { textureUrl: string; model: SkinModel }) {
  const t = useTranslate();
  const canvas = useRef<HTMLCanvasElement>(null);
  const viewer = useRef<Viewer | null>(null);
  const drawing = useRef<Drawing | null>(null);
  const latest = useRef({ textureUrl, model });
  latest.current = { textureUrl, model };
  const [mode, setMode] = useState<PreviewMode>("loading");
  const [playing, setPlaying] = useState(false);
  const ready = mode === "viewer";

  useEffect(() => {
    let mounted = true;
    loadViewerModule().then(
      (module) => {
        if (!mounted || !canvas.current) return;
        let created: Viewer;
        try {
          // The drawing buffer is kept: a web view that does not composite (the window without a GPU) paints the
          // canvas again from it whenever the page around it is repainted, long after the one render.
          created = new module.SkinViewer({
            canvas: canvas.current,
            width: 260,
            height: 340,
            renderPaused: true,
            preserveDrawingBuffer: true,
          });
        } catch (error) {
          // No WebGL here: the flat figure stands in.
          console.error("3-D skin preview unavailable", error);
          setMode("flat");
          return;
        }
        // The drawing stays 260 × 340; the stylesheet scales it down to fit the panel.
        created.canvas.style.removeProperty("width");
        created.canvas.style.removeProperty("height");
        applyRestPose(created);
        const walk = new module.WalkingAnimation();
        walk.speed = 0.6;
        created.controls.enableZoom = false;
        created.controls.enablePan = false;
        created.fov = 32;
        const pitch = degrees(20);
        const yaw = degrees(-30);
        created.camera.position.set(72 * Math.cos(pitch) * Math.sin(yaw), 72 * Math.sin(pitch), 72 * Math.cos(pitch) * Math.cos(yaw));
        created.camera.lookAt(0, 0, 0);
        created.controls.update();
        viewer.current = created;
        drawing.current = drawOnDemand(created, walk);
        drawing.current.redraw();
        setMode("viewer");
      },
      (error: unknown) => {
        console.error("3-D skin preview could not be loaded", error);
        if (mounted) setMode("flat");
      },
    );
    return () => {
      mounted = false;
      const created = viewer.current;
      viewer.current = null;
      drawing.current?.dispose();
      drawing.current = null;
      if (!created) return;
      created.dispose();
      // Disposing leaves the WebGL context alive until collected; browsers cap live contexts, so give it back now.
      created.renderer.forceContextLoss();
    };
  }, []);

  // Each texture (the first included) loads into the viewer; only the latest request may change the figure.
  const viewerReady = mode === "viewer" || mode === "failed";
  useEffect(() => {
    const current = viewer.current;
    if (!current || !viewerReady) return;
    let active = true;
    Promise.resolve(current.loadSkin(textureUrl, { model: viewerModel(model), makeVisible: false })).then(
      () => {
        if (!active || viewer.current !== current) return;
        current.playerObject.skin.visible = true;
        drawing.current?.visible(true);
        setMode("viewer");
      },
      () => {
        if (!active || viewer.current !== current) return;
        // Never leave the previous skin on the figure. The failure shows instead of it, and a figure nobody sees is
        // not drawn: a walk ends here.
        current.resetSkin();
        drawing.current?.visible(false);
        setPlaying(false);
        setMode("failed");
      },
    );
    return () => {
      active = false;
    };
  }, [textureUrl, model, viewerReady]);

  const toggle = () => {
    if (!drawing.current) return;
    drawing.current.walking(!playing);
    setPlaying(!playing);
  };

  const label = t(playing ? "ui.wardrobe.preview.pause" : "ui.wardrobe.preview.play");
  return (
    <div className="relative flex size-full min-h-0 items-center justify-center" data-preview={mode}>
      {mode === "flat" ? (
        <FlatSkinFigure textureUrl={textureUrl} model={model} scale={6} />
      ) : (
        <canvas
          ref={canvas}
          width={260}
          height={340}
          // Never taller than the panel: the height follows the space, the width the drawing's proportions.
          className={`aspect-[260/340] h-[min(340px,100%)] w-auto max-w-full ${mode === "failed" ? "invisible" : ""}`}
          data-testid="skin-preview"
        />
      )}
      {mode === "failed" && (
        <div className="absolute inset-0 grid place-items-center p-4">
          <EmptyState title={t("ui.wardrobe.status.load_failed")} />
        </div>
      )}
      {mode !== "flat" && (
        <button
          type="button"
          title={label}
          aria-label={label}
          disabled={!ready}
          onClick={toggle}
          className="absolute right-3 top-3 grid size-8 place-items-center rounded-control bg-black/50 text-ink-title hover:bg-black/70 disabled:opacity-45"
        >
          {playing ? <Pause aria-hidden className="size-4" /> : <Play aria-hidden className="size-4" />}
        </button>
      )}
    </div>
  );
}
