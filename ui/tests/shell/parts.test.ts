import { describe, expect, it } from "vitest";
import { setupStateOf } from "../../src/shell/AppFrame";
import { dockState } from "../../src/shell/Dock";
import { bannerKind, callAudioState } from "../../src/shell/PermissionBanner";
import { markGeometry, wordmarkSpacing } from "../../src/shell/ProductMark";
import { searchPlaceholder } from "../../src/shell/SidebarSearch";
import { startsWindowDrag } from "../../src/shell/dragRegion";

describe("permission banner", () => {
  it.each([
    [undefined, "loading"],
    [{ supported: false, status: "granted" }, "hidden"],
    [{ supported: true, status: "unsupported" }, "hidden"],
    [{ supported: true, status: "granted" }, "recorded"],
    [{ supported: true, status: "denied" }, "open-settings"],
    [{ supported: true, status: "notRequested" }, "allow"],
  ] as const)("call audio %j maps to %s", (permission, state) => {
    expect(callAudioState(permission)).toBe(state);
  });

  it.each([
    { checked: false, mic: false, call: "allow", kind: null },
    { checked: true, mic: false, call: "recorded", kind: "no-microphone" },
    { checked: true, mic: false, call: "allow", kind: "no-microphone" },
    { checked: true, mic: true, call: "allow", kind: "allow" },
    { checked: true, mic: true, call: "open-settings", kind: "open-settings" },
    { checked: true, mic: true, call: "loading", kind: null },
    { checked: true, mic: true, call: "recorded", kind: null },
    { checked: true, mic: true, call: "hidden", kind: null },
  ] as const)("checked $checked, microphone $mic, call audio $call shows $kind", ({ checked, mic, call, kind }) => {
    expect(bannerKind(checked, mic, call)).toBe(kind);
  });
});

describe("dock", () => {
  it.each([
    ["stopping", true, "saving"],
    ["processing", false, "saving"],
    ["saving", false, "saving"],
    ["recording", true, "recording"],
    ["starting", false, "idle"],
    ["idle", false, "idle"],
    ["error", false, "idle"],
  ] as const)("status %s with recording %s shows %s", (status, recording, state) => {
    expect(dockState(status, recording)).toBe(state);
  });
});

describe("setup gate", () => {
  it.each([
    [null, "needed"],
    [undefined, "needed"],
    ["yes", "needed"],
    [{ completed: false }, "needed"],
    [{ completed: "true" }, "needed"],
    [{ completed: true, current_step: 6 }, "ready"],
  ])("%j means setup %s", (answer, kind) => {
    expect(setupStateOf(answer).kind).toBe(kind);
  });
});

describe("small texts and shapes", () => {
  it("counts meetings in the search placeholder", () => {
    expect(searchPlaceholder(0)).toBe("Search 0 meetings");
    expect(searchPlaceholder(1)).toBe("Search 1 meeting");
    expect(searchPlaceholder(12)).toBe("Search 12 meetings");
  });

  it("draws the listed mark sizes exactly and scales between them", () => {
    expect(markGeometry(56)).toEqual({ width: 5, gap: 4.5, side: 17.4, centre: 29.4 });
    expect(markGeometry(16)).toEqual({ width: 1.5, gap: 1.5, side: 5, centre: 8.4 });
    const mid = markGeometry(44);
    // Halfway between 32 and 56, relative to size: ((3/32 + 5/56) / 2) * 44
    expect(mid.width).toBeCloseTo(((3 / 32 + 5 / 56) / 2) * 44, 6);
    expect(markGeometry(240).centre).toBeCloseTo(126, 6);
    expect([wordmarkSpacing(56), wordmarkSpacing(32), wordmarkSpacing(28)]).toEqual(["-0.045em", "-0.04em", "-0.035em"]);
  });

  it("moves the window only from a primary press on the strip itself", () => {
    document.body.innerHTML = `<div data-brisel-drag-region><span id="bare">x</span><button id="btn">b</button></div><p id="out"></p>`;
    const el = (id: string) => document.getElementById(id);
    expect(startsWindowDrag(el("bare"), 0)).toBe(true);
    expect(startsWindowDrag(el("bare"), 2)).toBe(false);
    expect(startsWindowDrag(el("btn"), 0)).toBe(false);
    expect(startsWindowDrag(el("out"), 0)).toBe(false);
    document.body.innerHTML = "";
  });
});
