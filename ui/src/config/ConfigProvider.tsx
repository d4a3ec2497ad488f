import { createContext, useContext, useMemo, useState, type ReactNode } from "react";

export interface TranscriptModelConfig {
  provider: string;
  model: string;
  apiKey: string | null;
}

export interface SelectedDevices {
  micDevice: string | null;
  systemDevice: string | null;
}

export interface ConfigValue {
  transcriptModelConfig: TranscriptModelConfig;
  setTranscriptModelConfig(c: TranscriptModelConfig): void;
  selectedDevices: SelectedDevices;
  setSelectedDevices(d: SelectedDevices): void;
  isRecordingConfigLoaded: boolean;
  selectedLanguage: string;
  setSelectedLanguage(language: string): void;
}

const ConfigContext = createContext<ConfigValue | null>(null);

export function ConfigProvider({ children }: { children: ReactNode }) {
  const [transcriptModelConfig, setTranscriptModelConfig] = useState<TranscriptModelConfig>({
    provider: "parakeet",
    model: "parakeet-tdt-0.6b-v3-int8",
    apiKey: null,
  });
  const [selectedDevices, setSelectedDevices] = useState<SelectedDevices>({ micDevice: null, systemDevice: null });
  const [selectedLanguage, setSelectedLanguage] = useState("auto");
  const value = useMemo<ConfigValue>(
    () => ({
      transcriptModelConfig,
      setTranscriptModelConfig,
      selectedDevices,
      setSelectedDevices,
      isRecordingConfigLoaded: true,
      selectedLanguage,
      setSelectedLanguage,
    }),
    [transcriptModelConfig, selectedDevices, selectedLanguage],
  );
  return <ConfigContext.Provider value={value}>{children}</ConfigContext.Provider>;
}

export function useConfig(): ConfigValue {
  const value = useContext(ConfigContext);
  if (!value) throw new Error("useConfig must be used within ConfigProvider");
  return value;
}
