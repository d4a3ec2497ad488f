// The ask page: one question over every kept meeting; a citation opens that meeting's transcript
// at the line.
import { useNavigate } from "react-router";
import { AskBar } from "./AskBar";

export function AskPage() {
  const navigate = useNavigate();
  return (
    <div className="ask-page">
      <h1>Ask</h1>
      <p className="ask-lede">Across everything you have kept.</p>
      <AskBar
        meetingId={null}
        desktop
        onCitation={({ meetingId, lineId }) =>
          navigate(`/meeting-details?id=${encodeURIComponent(meetingId)}&tab=transcript&line=${encodeURIComponent(lineId)}`)
        }
      />
    </div>
  );
}
