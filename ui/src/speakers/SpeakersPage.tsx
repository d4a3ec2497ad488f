// The speakers page: the voices card for all meetings, or for one with `id`, and "Done".
import { useNavigate, useSearchParams } from "react-router";
import { Button } from "../shell/kit/Button";
import { VoicesCard } from "./VoicesCard";
import "../meeting/meeting.css";

export function SpeakersPage() {
  const [params] = useSearchParams();
  const navigate = useNavigate();
  const id = params.get("id");
  return (
    <div className="speakers-page">
      <VoicesCard key={id ?? "all"} meetingId={id} />
      <Button className="is-full-width" onClick={() => navigate(-1)}>
        Done
      </Button>
    </div>
  );
}
