// One model of a list: title, description (warning colour for problems), its action buttons and a
// progress bar while it downloads. What it says and offers comes from `modelRowSpec`.
import { RowButton, SettingsRow } from "../kit";
import { modelRowSpec, type ModelRowInput, type RowAction } from "./modelRows";

export interface ModelRowProps extends ModelRowInput {
  title: string;
  onAction(action: RowAction): void;
}

export function ModelRow({ title, onAction, ...input }: ModelRowProps) {
  const spec = modelRowSpec(input);
  return (
    <div className="model-row-item" data-model-row={title}>
      <SettingsRow
        title={title}
        description={<span className={spec.warning ? "settings-warning" : undefined}>{spec.description}</span>}
        control={spec.actions.map((a) => (
          <RowButton key={a} label={a} onClick={() => onAction(a)} variant={a === "Remove" ? "destructive" : "default"} />
        ))}
      >
        {spec.progress !== null && (
          <div className="settings-meter" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={spec.progress} aria-label={`Downloading ${title}`}>
            <div className="settings-meter-fill" style={{ width: `${spec.progress}%` }} />
          </div>
        )}
      </SettingsRow>
    </div>
  );
}
