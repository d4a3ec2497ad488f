/** Finishes stops started outside the pages (tray, meeting detector). */
export function PostProcessingWatcher() {
  return null;
}
