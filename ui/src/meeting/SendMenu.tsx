// The Send menu: the outcome to a mail draft, a destination, a PDF or Word file, or the clipboard.
// Its toasts stand apart from the page's: one at a time, at the top centre.
import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { toast } from "sonner";
import { writeClipboardText } from "../lib/clipboard";
import { describeError } from "../lib/errorText";
import { invoke } from "../lib/ipc";
import { sessionService } from "../sessions/sessionService";
import { deviceNoun } from "../shell/device";
import { outcomeRecap, readDone, sendRows, showAddDestination, type Destination, type SendRow } from "./outcomeLogic";
import type { MeetingSession } from "./session";

export const SEND_TOAST_ID = "send";
export const noMailProgramText = (device = deviceNoun()) =>
  `No mail program opened the draft: none is set up for e-mail links on this ${device}. Set one up, or use Copy and paste it into a message.`;
export const SEND_TOAST_MS = 2_200;

function sendToast(text: string, ok: boolean, sticky = false) {
  toast(text, {
    id: SEND_TOAST_ID,
    position: "top-center",
    duration: sticky ? Infinity : SEND_TOAST_MS,
    className: ok ? "send-toast send-toast-ok" : "send-toast send-toast-problem",
  });
}

function toDestinations(answer: unknown): Destination[] {
  if (!Array.isArray(answer)) return [];
  return answer
    .filter((d): d is Record<string, unknown> => !!d && typeof d === "object")
    .map((d) => ({
      id: String(d.id ?? ""),
      name: typeof d.name === "string" ? d.name : "",
      url: typeof d.url === "string" ? d.url : "",
      enabled: d.enabled === true,
      auto_tag: typeof d.auto_tag === "string" ? d.auto_tag : null,
    }))
    .filter((d) => d.id !== "");
}

export interface SendMenuOpening {
  /** A destination id to press once the rows are loaded. */
  target?: string | null;
  focusFirst?: boolean;
}

interface SendMenuProps {
  meetingId: string;
  opening: SendMenuOpening | null;
  onClose(): void;
}

export function SendMenu({ meetingId, opening, onClose }: SendMenuProps) {
  if (!opening) return null;
  return <OpenMenu meetingId={meetingId} opening={opening} onClose={onClose} />;
}

function OpenMenu({ meetingId, opening, onClose }: { meetingId: string; opening: SendMenuOpening; onClose(): void }) {
  const navigate = useNavigate();
  const [loaded, setLoaded] = useState<{ destinations: Destination[]; consent: boolean } | null>(null);
  const firstRow = useRef<HTMLButtonElement | null>(null);
  const aimed = useRef(opening.target ?? null);

  useEffect(() => {
    let live = true;
    const destinations = sessionService.listDestinations().then(
      (d) => toDestinations(d).filter((x) => x.enabled),
      (e) => {
        sendToast(`The destinations could not be loaded: ${describeError(e)}`, false);
        return [] as Destination[];
      },
    );
    const consent = invoke<{ consent?: unknown } | null>("api_get_recording_extras", { meetingId }).then(
      (x) => !!x?.consent,
      () => false,
    );
    void Promise.all([destinations, consent]).then(([d, c]) => live && setLoaded({ destinations: d, consent: c }));
    return () => {
      live = false;
    };
  }, [meetingId]);

  const rows = loaded ? sendRows(loaded.destinations, loaded.consent) : [];

  useEffect(() => {
    if (!loaded) return;
    if (opening.focusFirst) firstRow.current?.focus();
    const target = aimed.current;
    aimed.current = null;
    const row = target ? rows.find((r) => r.destination?.id === target) : undefined;
    if (row) void press(row);
    // Runs once, when the rows arrive.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [loaded]);

  const press = async (row: SendRow) => {
    onClose();
    try {
      switch (row.kind) {
        case "mail": {
          const link = await invoke<string>("api_export_email", { meetingId });
          try {
            await invoke("open_external_url", { url: link });
          } catch (e) {
            // The desktop hands e-mail links to the program set up for them; without one it can
            // only say that it could not ("Operation not supported").
            console.warn("[Send] the draft could not be opened:", e);
            sendToast(noMailProgramText(), false);
            break;
          }
          sendToast("Opened in Mail", true);
          break;
        }
        case "pdf":
        case "docx": {
          const files = await invoke<unknown[]>("api_export_session", {
            meetingId,
            format: row.kind,
            include: { outcome: true, transcript: true, speakers: true, recording: false },
          });
          const delivered = await invoke<unknown[]>("export_deliver", { files });
          sendToast(Array.isArray(delivered) && delivered.length > 0 ? "Saved to Downloads" : "Shared", true);
          break;
        }
        case "copy": {
          const session = (await sessionService.getSession(meetingId)) as unknown as MeetingSession;
          await writeClipboardText(outcomeRecap(session, readDone(meetingId)));
          sendToast("Copied", true);
          break;
        }
        case "destination": {
          sendToast(`Sending to ${row.label}…`, true, true);
          const result = await sessionService.sendOutcome(meetingId, row.destination!.id);
          const status = (result as { status?: unknown } | null)?.status;
          if (status === "success") sendToast(`Sent to ${row.label}`, true);
          else sendToast(`${row.label} did not get it yet. I will keep trying.`, false);
          break;
        }
      }
    } catch (e) {
      sendToast(`${row.label}: ${describeError(e)}`, false);
    }
  };

  return (
    <div className="send-menu glass" role="menu" aria-label="Send" style={{ width: 250 }}>
      {!loaded ? (
        <p>One moment…</p>
      ) : (
        <>
          {rows.map((row, i) => (
            <button key={row.key} ref={i === 0 ? firstRow : undefined} type="button" role="menuitem" className="send-row" onClick={() => void press(row)}>
              <span>{row.label}</span>
              {row.sub && <small>{row.sub}</small>}
            </button>
          ))}
          {showAddDestination(loaded.destinations) && (
            <button
              type="button"
              role="menuitem"
              className="send-row send-add"
              onClick={() => {
                onClose();
                navigate("/settings/destinations");
              }}
            >
              Add a destination
            </button>
          )}
        </>
      )}
    </div>
  );
}
