// The toasts the recording state raises for microphone changes and a transcription falling behind.
import { toast } from "sonner";
import type {
  FallingBehindPayload,
  MicDeviceSwitchedPayload,
  MicRecoveryExhaustedPayload,
  MicSwapFailedPayload,
} from "./recordingService";

export const FALLING_BEHIND_TOAST_ID = "transcription-falling-behind";
export const MODELS_ROUTE = "/settings/models";

/** The queue estimate: rounded seconds below 90 s, whole minutes from there. */
export function queueTimeText(estimateSeconds: unknown): string {
  const s = typeof estimateSeconds === "number" && Number.isFinite(estimateSeconds) ? Math.max(0, estimateSeconds) : 0;
  return s >= 90 ? `${Math.round(s / 60)} min` : `${Math.round(s)}s`;
}

export function fallingBehindDescription(p: FallingBehindPayload | null | undefined): string {
  const model = typeof p?.model === "string" && p.model !== "" ? p.model : "The speech model";
  let text = `${model} is too heavy for this computer to keep up live. The queue needs about ${queueTimeText(p?.est_seconds)} to clear.`;
  if (p?.suggest_provider === "parakeet") text += " Parakeet keeps up on CPU-only machines.";
  return text;
}

export function showFallingBehind(p: FallingBehindPayload | null | undefined, openModels: () => void): void {
  toast.warning("Transcription is running behind", {
    id: FALLING_BEHIND_TOAST_ID,
    duration: 15_000,
    description: fallingBehindDescription(p),
    action: { label: "Change model", onClick: openModels },
  });
}

const deviceName = (p: { device_name?: string } | null | undefined) => p?.device_name ?? "the microphone";

/** The one notice about the recording's microphone: a later change replaces the earlier one. */
export const MICROPHONE_TOAST_ID = "recording-microphone";

// Each notice says only its own words: one that replaces another under the same id would keep the
// earlier one's second line unless it sets its own (sonner merges an update into the toast).
export function showMicSwitched(p: MicDeviceSwitchedPayload | null | undefined): void {
  toast.info(`Microphone switched to ${deviceName(p)} for this meeting.`, { id: MICROPHONE_TOAST_ID, duration: 6_000, description: undefined });
}

/** The user is not heard until the microphone is back; the recording screen keeps saying so meanwhile. */
export function showMicLost(p: MicDeviceSwitchedPayload | null | undefined): void {
  toast.error(`Your microphone (${deviceName(p)}) is gone: your voice is not being recorded.`, {
    id: MICROPHONE_TOAST_ID,
    duration: 8_000,
    description: MICROPHONE_GONE_HINT,
  });
}

export const MICROPHONE_GONE_HINT = "The recording goes on with the other side and takes your voice again as soon as the microphone is back.";

export function showMicBack(p: MicDeviceSwitchedPayload | null | undefined): void {
  toast.success(`Your microphone (${deviceName(p)}) is back: your voice is being recorded again.`, {
    id: MICROPHONE_TOAST_ID,
    duration: 6_000,
    description: undefined,
  });
}

export function showMicSwapFailed(p: MicSwapFailedPayload | null | undefined): void {
  toast.error(`Microphone fallback failed for ${deviceName(p)}: ${p?.error ?? "unknown error"}`, { duration: 8_000 });
}

export function showMicUnavailable(): void {
  toast.error("No microphone available — recording system audio only.", { duration: 8_000 });
}

export function showMicRecoveryExhausted(p: MicRecoveryExhaustedPayload | null | undefined): void {
  toast.error(
    `Microphone '${deviceName(p)}' could not be recovered — recording continues without a microphone. Stop and restart to fix.`,
    { duration: 10_000 },
  );
}
