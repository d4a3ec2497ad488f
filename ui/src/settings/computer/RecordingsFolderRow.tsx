// Where the recordings live: the chosen save folder, else the default one.
import { useEffect, useState } from "react";
import { toast } from "sonner";
import { configService } from "../../config/configService";
import { describeError } from "../../lib/errorText";
import { invoke } from "../../lib/ipc";
import { SHOW_IN_FOLDER_LABEL } from "../../sessions/sessionService";
import { PathRow } from "../kit";

export function RecordingsFolderRow() {
  const [path, setPath] = useState("");
  useEffect(() => {
    let live = true;
    const readDefault = () => invoke<string>("get_default_recordings_folder_path").catch(() => "");
    configService
      .getRecordingPreferences()
      .then((p) => (typeof p?.save_folder === "string" && p.save_folder !== "" ? p.save_folder : readDefault()))
      .catch(readDefault)
      .then((folder) => live && setPath(folder));
    return () => {
      live = false;
    };
  }, []);

  const open = () => invoke("open_recordings_folder").catch((e) => toast.error("Could not open the folder", { description: describeError(e) }));

  return <PathRow title="Where files live" path={path} actions={[{ label: SHOW_IN_FOLDER_LABEL, onClick: () => void open() }]} />;
}
