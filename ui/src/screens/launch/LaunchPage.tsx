import { useState } from "react";
import { BuildInfoDialog, type BuildDialogMode } from "./BuildInfoDialog";
import { DailyControls } from "./DailyControls";
import { NewsStrip } from "./NewsStrip";
import { ServerChip } from "./ServerChip";
import "./launch.css";

export function LaunchPage() {
  const [dialog, setDialog] = useState<BuildDialogMode | null>(null);
  return (
    <div className="title-home refined-title-home polished-title-home news-strip-title-home">
      <div className="title-composition">
        <img className="title-knight" src="/assets/textures/launcher-knight.webp" alt="" draggable={false} />
        <div className="title-game" role="group" aria-label="Thornvale">
          <h1 className="title-heading">
            <img className="title-image" src="/assets/textures/thornvale-title.png" alt="Thornvale" draggable={false} />
          </h1>
          <div className="title-launch">
            <ServerChip />
            <DailyControls onOpenChangelog={() => setDialog("changes")} onOpenBuild={() => setDialog("build")} />
          </div>
        </div>
      </div>
      <NewsStrip />
      {dialog && <BuildInfoDialog mode={dialog} onClose={() => setDialog(null)} />}
    </div>
  );
}
