// The consent screen: what to say, the rules of the region, who is in the room and whether each
// of them agreed, and the button that starts keeping the recording.
import { Check, Plus, X } from "lucide-react";
import { useState, type FormEvent } from "react";
import "./consent.css";
import type { ConsentGate } from "./useConsentGate";

export const ALREADY_RUNNING =
  "This recording was already running before it could be held, so what it has captured so far is being saved.";

export function ConsentScreen({ gate }: { gate: ConsentGate }) {
  const [name, setName] = useState("");
  const add = (e: FormEvent) => {
    e.preventDefault();
    gate.addParticipant(name);
    setName("");
  };

  return (
    <main className="consent-screen" data-screen="consent" aria-labelledby="consent-eyebrow">
      <div className="consent-body">
        <p id="consent-eyebrow" className="consent-eyebrow">
          <span className="consent-pulse" aria-hidden="true" />
          Say it out loud, then press Record
        </p>
        <blockquote className="consent-announcement serif" lang={gate.wording.language} data-consent="announcement">
          {gate.wording.text}
        </blockquote>
        <p className="consent-rules">{gate.rulesText}</p>
        {gate.strict && gate.held === false && <p className="consent-warning" role="status">{ALREADY_RUNNING}</p>}

        {gate.strict && (
          <section className="consent-people" aria-labelledby="consent-people-title">
            <h2 id="consent-people-title" className="consent-people-title">
              Who is in the room
            </h2>
            {gate.participants.length > 0 && (
              <ul className="consent-chips">
                {gate.participants.map((p) => (
                  <li key={p.name} className={p.agreed ? "consent-chip agreed" : "consent-chip"}>
                    <button
                      type="button"
                      className="consent-chip-name"
                      aria-pressed={p.agreed}
                      data-participant={p.name}
                      onClick={() => gate.toggleParticipant(p.name)}
                    >
                      <span className="consent-check" aria-hidden="true">
                        {p.agreed && <Check size={13} strokeWidth={3} />}
                      </span>
                      {p.name}
                    </button>
                    <button
                      type="button"
                      className="consent-chip-remove"
                      aria-label={`Remove ${p.name}`}
                      title={`Remove ${p.name}`}
                      onClick={() => gate.removeParticipant(p.name)}
                    >
                      <X size={13} aria-hidden="true" />
                    </button>
                  </li>
                ))}
              </ul>
            )}
            <form className="consent-add" onSubmit={add}>
              <input
                type="text"
                value={name}
                placeholder="Add someone"
                aria-label="Add someone"
                autoComplete="off"
                spellCheck={false}
                onChange={(e) => setName(e.target.value)}
              />
              <button type="submit" aria-label="Add to the list" title="Add to the list">
                <Plus size={16} aria-hidden="true" />
              </button>
            </form>
          </section>
        )}

        <div className="consent-actions">
          <button type="button" className="consent-secondary" data-action="consent-not-now" disabled={!gate.ready} onClick={() => void gate.notNow()}>
            Not now
          </button>
          <button
            type="button"
            className="consent-primary"
            data-action="consent-record"
            disabled={!gate.button.enabled}
            onClick={() => void gate.confirm()}
          >
            {gate.button.enabled && <span className="consent-rec-dot" aria-hidden="true" />}
            {gate.button.label}
          </button>
        </div>
      </div>
      <button type="button" className="consent-region" data-action="consent-region" onClick={() => void gate.changeRegion()}>
        Rules for {gate.regionName}. Click to change.
      </button>
    </main>
  );
}
