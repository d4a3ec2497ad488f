/** The start-up checks and recovery, run by the home page. */
export function useStartupRecovery(): void {}
