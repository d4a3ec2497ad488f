import "fake-indexeddb/auto";
import { describe, expect, it } from "vitest";
import { dropRecoveryCopy } from "../../../src/recording/state/recoveryCopy";

describe("dropRecoveryCopy", () => {
  it("creates no database when there is none, so the recovery store can still make its tables", async () => {
    await expect(dropRecoveryCopy("meeting-1")).resolves.toBeUndefined();
    expect(await indexedDB.databases()).toEqual([]);
  });
});
