// Record pressed on a desktop banner (a detected meeting, a calendar reminder) that could not start
// a recording: the back end says why on the desktop and here, where the window may be showing the
// removal that holds the start back.
import { toast } from "sonner";
import { useIpcEvent } from "../home/useIpcEvent";

interface Refusal {
  title: string;
  body: string;
}

export function StartRefusals() {
  useIpcEvent<Refusal>("recording-start-refused", (r) => {
    toast.error(r.title, { id: "recording-start-refused", description: r.body });
  });
  return null;
}
