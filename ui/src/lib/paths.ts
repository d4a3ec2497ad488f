// Folders the desktop shell resolves for the pages. The shell's path group answers them by name;
// the pages never guess a folder themselves.
import { invoke } from "./ipc";

/** The application's data folder, as the shell resolves it (no trailing separator). */
export async function appDataDir(): Promise<string> {
  const folder = await invoke<unknown>("plugin:path|resolve_directory", { directory: "AppData" });
  if (typeof folder !== "string" || folder === "") throw "the shell answered no data folder";
  return folder.length > 1 ? folder.replace(/\/+$/, "") : folder;
}
