import { afterEach, describe, expect, it, vi } from "vitest";
import { hasBridge, invoke, listen, NO_BRIDGE, type IpcEvent } from "../../src/lib/ipc";
import { fakeBridge, removeBridge } from "../shell/support";

afterEach(removeBridge);

describe("invoke", () => {
  it("passes command and arguments through and resolves with the result", async () => {
    const { internals } = fakeBridge({ add: (a) => (a.x as number) + (a.y as number) });
    await expect(invoke<number>("add", { x: 2, y: 3 })).resolves.toBe(5);
    expect(internals.invoke).toHaveBeenCalledWith("add", { x: 2, y: 3 });
  });

  it("sends an empty argument object when none is given", async () => {
    const { internals } = fakeBridge({ ping: () => "pong" });
    await invoke("ping");
    expect(internals.invoke).toHaveBeenCalledWith("ping", {});
  });

  it("rejects with the command's error value unchanged", async () => {
    fakeBridge({
      fail: () => {
        throw "Recording is already running";
      },
      failObject: () => {
        throw { code: 7 };
      },
    });
    await expect(invoke("fail")).rejects.toBe("Recording is already running");
    await expect(invoke("failObject")).rejects.toEqual({ code: 7 });
  });

  it("rejects, rather than throwing, when the bridge throws synchronously", async () => {
    const { internals } = fakeBridge({});
    vi.mocked(internals.invoke).mockImplementation(() => {
      throw "cannot serialise";
    });
    const call = invoke("x");
    expect(call).toBeInstanceOf(Promise);
    await expect(call).rejects.toBe("cannot serialise");
  });

  it("rejects with a text outside the desktop shell", async () => {
    expect(hasBridge()).toBe(false);
    await expect(invoke("ping")).rejects.toBe(NO_BRIDGE);
  });
});

describe("listen", () => {
  it("delivers events of its name only, until unlistened", async () => {
    const { emit } = fakeBridge({});
    const seen: IpcEvent<{ level: number }>[] = [];
    const unlisten = await listen<{ level: number }>("audio-level", (e) => seen.push(e));

    emit("audio-level", { level: 1 });
    emit("other", { level: 9 });
    unlisten();
    emit("audio-level", { level: 2 });

    expect(seen).toEqual([{ event: "audio-level", payload: { level: 1 } }]);
  });

  it("removes the handler from the shell once, however often unlisten is called", async () => {
    const { removals } = fakeBridge({});
    const unlisten = await listen("tick", () => {});
    unlisten();
    unlisten();
    expect(removals).toHaveBeenCalledTimes(1);
  });

  it("rejects outside the desktop shell", async () => {
    await expect(listen("tick", () => {})).rejects.toBe(NO_BRIDGE);
  });
});
