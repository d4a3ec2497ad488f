// The processing page's panel: what stopped short, what is kept, and what to do next.
import type { ReactNode } from "react";
import { Button } from "../shell/kit/Button";

export interface PanelAction {
  label: string;
  onClick(): void;
}

export interface PanelLayoutProps {
  eyebrow: string;
  title: string;
  body: ReactNode;
  problem?: string | null;
  secondary?: PanelAction | null;
  primary?: PanelAction | null;
}

export function PanelLayout({ eyebrow, title, body, problem, secondary, primary }: PanelLayoutProps) {
  return (
    <section className="processing-panel" aria-labelledby="processing-panel-title">
      <p className="eyebrow">{eyebrow}</p>
      <h1 id="processing-panel-title">{title}</h1>
      <p className="processing-panel-body">{body}</p>
      {problem && (
        <p className="alert" role="alert">
          {problem}
        </p>
      )}
      <div className="processing-panel-actions">
        {secondary && (
          <Button variant="outline" onClick={secondary.onClick}>
            {secondary.label}
          </Button>
        )}
        {primary && <Button onClick={primary.onClick}>{primary.label}</Button>}
      </div>
    </section>
  );
}
