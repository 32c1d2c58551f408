import { Pause, Play } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslate } from "../../i18n/hooks";
import type { SkinModel } from "./skinFile";

type Viewer = import("skinview3d").SkinViewer;
type Walking = import("skinview3d").WalkingAnimation;

// The renderer is a large module: fetched once, the first time a preview mounts.
let viewerModule: Promise<typeof import("skinview3d")> | null = null;
const loadViewerModule = () => (viewerModule ??= import("skinview3d"));

const degrees = (value: number) => (value * Math.PI) / 180;
const viewerModel = (model: SkinModel) => (model === "slim" ? "slim" : "default");

function applyRestPose(viewer: Viewer): void {
  const skin = viewer.playerObject.skin;
  skin.rightArm.rotation.x = degrees(-18);
  skin.leftArm.rotation.x = degrees(18);
  skin.rightLeg.rotation.x = degrees(20);
  skin.leftLeg.rotation.x = degrees(-20);
}

export function SkinPreview3D({ textureUrl, model }: { textureUrl: string; model: SkinModel }) {
  const t = useTranslate();
  const canvas = useRef<HTMLCanvasElement>(null);
  const viewer = useRef<Viewer | null>(null);
  const walking = useRef<Walking | null>(null);
  const latest = useRef({ textureUrl, model });
  latest.current = { textureUrl, model };
  // What the viewer shows; later changes load into the existing viewer.
  const shown = useRef({ textureUrl, model });
  const [ready, setReady] = useState(false);
  const [playing, setPlaying] = useState(false);

  useEffect(() => {
    let mounted = true;
    void loadViewerModule().then((module) => {
      if (!mounted || !canvas.current) return;
      const created = new module.SkinViewer({
        canvas: canvas.current,
        width: 260,
        height: 340,
        skin: latest.current.textureUrl,
        model: viewerModel(latest.current.model),
      });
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
      walking.current = walk;
      shown.current = { ...latest.current };
      setReady(true);
    });
    return () => {
      mounted = false;
      const created = viewer.current;
      viewer.current = null;
      if (!created) return;
      created.dispose();
      // Disposing leaves the WebGL context alive until collected; browsers cap live contexts, so give it back now.
      created.renderer.forceContextLoss();
    };
  }, []);

  useEffect(() => {
    const current = viewer.current;
    if (!current || (shown.current.textureUrl === textureUrl && shown.current.model === model)) return;
    shown.current = { textureUrl, model };
    void current.loadSkin(textureUrl, { model: viewerModel(model) });
  }, [textureUrl, model, ready]);

  const toggle = () => {
    const current = viewer.current;
    if (!current) return;
    if (playing) {
      current.animation = null;
      applyRestPose(current);
      setPlaying(false);
    } else {
      current.animation = walking.current;
      setPlaying(true);
    }
  };

  const label = t(playing ? "ui.wardrobe.preview.pause" : "ui.wardrobe.preview.play");
  return (
    <div className="relative flex justify-center">
      <canvas ref={canvas} width={260} height={340} className="max-h-full" data-testid="skin-preview" />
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
    </div>
  );
}
