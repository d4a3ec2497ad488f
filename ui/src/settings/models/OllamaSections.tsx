// Ollama's address and models, as the summary model settings show them while Ollama is chosen.
import { useState } from "react";
import { ActionRow, ConfirmDialog, SettingsRow, SettingsSection, TextFieldRow } from "../kit";
import { ModelRow } from "./ModelRow";
import { DEFAULT_OLLAMA_ADDRESS, RECOMMENDED_OLLAMA_MODEL, ollamaAddressDescription, type AddressValidity } from "./summaryModel";

export interface OllamaListedModel {
  name: string;
  size?: string;
}

export interface OllamaSectionsProps {
  address: string;
  fetched: string;
  validity: AddressValidity;
  error: string;
  notInstalled: boolean;
  fetching: boolean;
  models: OllamaListedModel[];
  currentModel: string;
  isDownloading(name: string): boolean;
  getProgress(name: string): number | undefined;
  onAddressChange(address: string): void;
  onFetch(): void;
  onPullRecommended(): void;
  onUse(name: string): void;
  onRemove(name: string): void;
  onOpenDownloadPage(): void;
}

export const SEARCH_FROM = 9;

export function OllamaSections(p: OllamaSectionsProps) {
  const [search, setSearch] = useState("");
  const [removing, setRemoving] = useState<string | null>(null);
  const described = ollamaAddressDescription({ validity: p.validity, address: p.address, fetched: p.fetched, error: p.error });
  const changed = p.address.trim() !== p.fetched.trim();
  const shown = p.models.filter((m) => m.name.toLowerCase().includes(search.trim().toLowerCase()));

  let body;
  if (p.fetching) body = <SettingsRow title="Loading models…" />;
  else if (p.models.length === 0) {
    if (p.notInstalled) {
      body = (
        <ActionRow
          title="Ollama is not installed or not running"
          description="Download and install Ollama to use local models. After installing it, restart Brisel and choose Fetch models."
          actionLabel="Download Ollama"
          onAction={p.onOpenDownloadPage}
        />
      );
    } else if (changed) {
      body = <SettingsRow description="The address changed. Choose Fetch models to load the models at the new address." />;
    } else {
      const downloading = p.isDownloading(RECOMMENDED_OLLAMA_MODEL);
      body = (
        <>
          <SettingsRow description="No models found. Download a recommended model, or choose Fetch models to load the ones Ollama has." />
          <ModelRow
            title={RECOMMENDED_OLLAMA_MODEL}
            status={downloading ? { kind: "downloading", progress: p.getProgress(RECOMMENDED_OLLAMA_MODEL) ?? 0 } : { kind: "missing" }}
            recommended
            sizeLabel="~800 MB"
            cancellable={false}
            onAction={p.onPullRecommended}
          />
        </>
      );
    }
  } else if (changed) {
    body = <SettingsRow description="The address changed. Choose Fetch models to load the models at the new address." />;
  } else {
    body = (
      <>
        {p.models.length >= SEARCH_FROM && <TextFieldRow title="Search models" value={search} onChange={setSearch} placeholder="Search models..." />}
        {shown.length === 0 && <SettingsRow description={`No models match "${search}". Try a different search term.`} />}
        {shown.map((m) => (
          <ModelRow
            key={m.name}
            title={m.name}
            status={p.isDownloading(m.name) ? { kind: "downloading", progress: p.getProgress(m.name) ?? 0 } : { kind: "available" }}
            sizeLabel={m.size}
            inUse={m.name === p.currentModel}
            cancellable={false}
            onAction={(a) => (a === "Use" ? p.onUse(m.name) : a === "Remove" ? setRemoving(m.name) : undefined)}
          />
        ))}
      </>
    );
  }

  return (
    <>
      <SettingsSection title="Ollama">
        <TextFieldRow
          title="Ollama address"
          description={<span className={described.warning ? "settings-warning" : undefined}>{described.text}</span>}
          value={p.address}
          onChange={p.onAddressChange}
          placeholder={DEFAULT_OLLAMA_ADDRESS}
          type="url"
          mono
          onEnter={p.onFetch}
          action={{ label: p.fetching ? "Fetching…" : "Fetch models", onClick: p.onFetch }}
        />
        {p.error && <SettingsRow description={<span className="settings-warning">{p.error}</span>} />}
      </SettingsSection>
      <SettingsSection title="Ollama models" description="The models Ollama has on this address. Pick the one that writes outcomes.">
        <div data-ollama-models>{body}</div>
      </SettingsSection>
      <ConfirmDialog
        open={removing !== null}
        onOpenChange={(o) => !o && setRemoving(null)}
        title={`Remove ${removing ?? ""}?`}
        body="Ollama deletes the model from its own store. You can download it again later."
        confirmLabel="Remove"
        onConfirm={() => removing && p.onRemove(removing)}
      />
    </>
  );
}
