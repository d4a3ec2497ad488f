// The running import at the top of the sidebar's list: its name, step and a Cancel; after it
// completes, its one-line result for a while.
import * as ProgressBar from "@radix-ui/react-progress";
import { useImportJob } from "./ImportJobProvider";

export function ImportRow() {
  const { job, doneLine, cancelJob } = useImportJob();
  if (job) {
    return (
      <div className="import-row-status" data-import="running">
        <p className="import-row-name">Importing {job.name}</p>
        <p className="import-row-step">{job.step}</p>
        <button type="button" className="text-button" onClick={() => void cancelJob()}>
          Cancel
        </button>
        <ProgressBar.Root className="progress" value={job.percent} aria-label="Import progress">
          <ProgressBar.Indicator className="progress-fill" style={{ width: `${job.percent}%` }} />
        </ProgressBar.Root>
      </div>
    );
  }
  if (doneLine) {
    return (
      <p className="import-row-status serif" data-import="done" style={{ fontStyle: "italic" }}>
        {doneLine}
      </p>
    );
  }
  return null;
}
