// The pages' key-value store files, through the shell's store plugin. Each change is written by
// the shell at once; `save` is kept for callers that write several keys and then save.
import { invoke } from "../lib/ipc";

export interface KeyValueStore {
  get<T>(key: string): Promise<T | undefined>;
  has(key: string): Promise<boolean>;
  set(key: string, value: unknown): Promise<void>;
  save(): Promise<void>;
}

/** Opens the store file `path` (for example "analytics.json") in the application's data folder. */
export async function openStore(path: string): Promise<KeyValueStore> {
  await invoke("plugin:store|load", { path });
  return {
    async get<T>(key: string) {
      const value = await invoke<T | null>("plugin:store|get", { path, key });
      return value === null ? undefined : value;
    },
    has: (key) => invoke<boolean>("plugin:store|has", { path, key }),
    set: async (key, value) => {
      await invoke("plugin:store|set", { path, key, value });
    },
    save: async () => {
      await invoke("plugin:store|save", { path });
    },
  };
}
