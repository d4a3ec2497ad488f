import type { ReactNode } from "react";
import { deviceNoun } from "../shell/device";
import { processingLine } from "./processingText";

export interface ProcessingViewProps {
  /** Index into the stage lines (clamped to 0..2). */
  stage: number;
  /** The recording's length as the clock shows it. */
  length: string;
  large?: boolean;
  /** Replaces the stage line when given. */
  text?: string;
  cloud?: boolean;
  children?: ReactNode;
}

function Reel({ colour, seconds }: { colour: "pink" | "cyan"; seconds: number }) {
  return (
    <svg className={`reel reel-${colour}`} viewBox="0 0 40 40" aria-hidden="true" style={{ animationDuration: `${seconds}s` }}>
      <circle cx="20" cy="20" r="17" fill="none" strokeWidth="3" />
      <circle cx="20" cy="9" r="3.5" />
      <circle cx="29.5" cy="25.5" r="3.5" />
      <circle cx="10.5" cy="25.5" r="3.5" />
      <circle cx="20" cy="20" r="2.5" />
    </svg>
  );
}

/** The waiting view while a recording is transcribed and written up. */
export function ProcessingView({ stage, length, large = false, text, cloud = false, children }: ProcessingViewProps) {
  return (
    <div className={`processing-view${large ? " large" : ""}`}>
      <div className="reels" aria-hidden="true">
        <Reel colour="pink" seconds={2.6} />
        <span className="reel-rule" />
        <Reel colour="cyan" seconds={1.7} />
      </div>
      <p className="processing-line" aria-live="polite">
        {text ?? processingLine(stage)}
      </p>
      <p className="processing-caption">{cloud ? `${length} · in the cloud` : `${length} · on this ${deviceNoun()}`}</p>
      {children && <div className="processing-actions">{children}</div>}
    </div>
  );
}

export interface ProcessingActionProps {
  label: string;
  onClick(): void;
  hint?: string;
  disabled?: boolean;
}

/** A button under the processing view, with an optional hover hint. */
export function ProcessingAction({ label, onClick, hint, disabled }: ProcessingActionProps) {
  return (
    <button type="button" className="processing-action" onClick={onClick} title={hint} disabled={disabled}>
      {label}
    </button>
  );
}
