// The settings view's navigation as its pages see it: the device kind and a way to open a page.
import { createContext, useContext } from "react";
import type { DeviceKind } from "../shell/device";
import type { PageKey } from "./settingsModel";

export interface SettingsNav {
  device: DeviceKind;
  open(key: PageKey): void;
}

export const SettingsNavContext = createContext<SettingsNav | null>(null);

export function useSettingsNav(): SettingsNav {
  const nav = useContext(SettingsNavContext);
  if (!nav) throw new Error("useSettingsNav must be used inside SettingsRouter");
  return nav;
}
