// The Computer tab's models sections (the Models card and the summary model settings). This file is the
// one place where they are put into the tab.
import { DownloadedModelsSection } from "../models/DownloadedModelsSection";
import { ModelsCard } from "../models/ModelsCard";
import { SummaryModelSettings } from "../models/SummaryModelSettings";

export function ModelsSections() {
  return (
    <>
      <ModelsCard />
      <DownloadedModelsSection />
      <SummaryModelSettings />
    </>
  );
}
