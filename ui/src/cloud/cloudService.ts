// The cloud service's operations as the pages call them, and the hooks that follow where meetings
// are processed, resume interrupted jobs and keep the service's status.
import { useEffect, useRef, useState } from "react";
import { invoke as ipcInvoke } from "../lib/ipc";
import { cloudErrorText } from "./cloudText";

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface CloudStatus {
  signedIn?: boolean;
  account?: { email?: string | null } | null;
  tokenKind?: string | null;
  serviceUrl?: string | null;
  stale?: boolean;
  error?: string | null;
  [key: string]: unknown;
}

export function createCloudService(invoke: Invoke = ipcInvoke) {
  return {
    status: () => invoke<CloudStatus>("api_cloud_status"),
    cancelJob: (meetingId: string) => invoke<unknown>("api_cloud_cancel_job", { meetingId }),
    resumePending: () => invoke<unknown>("api_cloud_resume_pending"),
    setServiceUrl: (url: string) => invoke<unknown>("api_set_cloud_service_url", { url }),
    setConnection: (url: string, token: string) => invoke<unknown>("api_set_cloud_connection", { url, token }),
    clearConnection: () => invoke<unknown>("api_clear_cloud_connection"),
    emailStart: (email: string) => invoke<unknown>("api_cloud_email_start", { email }),
    emailVerify: (email: string, code: string) => invoke<unknown>("api_cloud_email_verify", { email, code }),
    devSignIn: (email: string) => invoke<unknown>("api_cloud_dev_sign_in", { email }),
    signInWithApple: () => invoke<unknown>("api_cloud_sign_in_apple"),
    signOut: () => invoke<unknown>("api_cloud_sign_out"),
    deleteAccount: () => invoke<{ serviceDeleted: boolean; message: string }>("api_cloud_delete_account"),
  };
}

export const cloudService = createCloudService();

/** Whether the back end processes meetings in the cloud; false when it cannot say (the page hook is useProcessesInCloud). */
export async function processesInCloud(invoke: Invoke = ipcInvoke): Promise<boolean> {
  try {
    return (await invoke<{ effective?: string } | null>("api_get_process_on"))?.effective === "cloud";
  } catch {
    return false;
  }
}

function useOnVisible(fn: () => void, enabled: boolean): void {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => {
    if (!enabled) return;
    const on = () => document.visibilityState === "visible" && latest.current();
    document.addEventListener("visibilitychange", on);
    return () => document.removeEventListener("visibilitychange", on);
  }, [enabled]);
}

/** Resumes interrupted cloud jobs on mount and whenever the page becomes visible. */
export function useResumeCloudJobs(enabled: boolean): void {
  const resume = () => void cloudService.resumePending().catch(() => {});
  useEffect(() => {
    if (enabled) resume();
  }, [enabled]);
  useOnVisible(resume, enabled);
}

export const CLOUD_STATUS_POLL_MS = 60_000;

/** The service's status, read on mount, every minute and whenever the page becomes visible. */
export function useCloudStatus(enabled: boolean): { status: CloudStatus | null; error: string | null } {
  const [status, setStatus] = useState<CloudStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const read = () =>
    void cloudService.status().then(
      (s) => {
        setStatus(s);
        setError(null);
      },
      (e) => setError(cloudErrorText(e)),
    );
  useEffect(() => {
    if (!enabled) return;
    read();
    const timer = setInterval(read, CLOUD_STATUS_POLL_MS);
    return () => clearInterval(timer);
  }, [enabled]);
  useOnVisible(read, enabled);
  return { status, error };
}
