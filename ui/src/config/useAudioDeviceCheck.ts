export interface AudioDeviceCheck {
  hasMicrophone: boolean;
  hasSystemAudio: boolean;
  isChecking: boolean;
  error: string | null;
  checkPermissions(): Promise<void>;
  requestPermissions(): Promise<void>;
}

export function useAudioDeviceCheck(): AudioDeviceCheck {
  return {
    hasMicrophone: true,
    hasSystemAudio: true,
    isChecking: false,
    error: null,
    checkPermissions: async () => {},
    requestPermissions: async () => {},
  };
}
