// The Brisel Cloud tab and the Process on page against a fake cloud service.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, removeBridge, render, settle, type CommandTable, clickOn as click, typeInto as type } from "../shell/support";
import { classifySignInFailure, codeDigits, looksLikeEmail, statusSummary } from "../../src/settings/cloud/cloudSignIn";

const toasts = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn(), info: vi.fn(), dismiss: vi.fn() }));
vi.mock("sonner", () => ({ toast: toasts }));
const { CloudTab } = await import("../../src/settings/cloud/CloudTab");
const { ProcessOnPage } = await import("../../src/settings/cloud/ProcessOnPage");
const { SettingsNavContext } = await import("../../src/settings/settingsNav");
const { resolveSettingsPage } = await import("../../src/settings/settingsModel");

describe("sign-in rules", () => {
  it.each([
    ["12a34b56", "123456"],
    ["1234567", "123456"],
    [" 98-76 ", "9876"],
  ])("code %j keeps %j", (typed, kept) => expect(codeDigits(typed)).toBe(kept));

  it.each([
    ["ana@example.com", true],
    [" ana@example.com ", true],
    ["ana@example", false],
    ["ana@@example.com", false],
    ["ana @example.com", false],
    ["@example.com", false],
    ["ana@example.", false],
  ])("%j looks like an email: %s", (text, ok) => expect(looksLikeEmail(text)).toBe(ok));

  it.each([
    ["invalid code", "wrong_code"],
    ["The code has expired", "wrong_code"],
    ["code_expired", "wrong_code"],
    ["too many attempts", "too_many_attempts"],
    ["HTTP 429 Too Many Requests", "rate_limited"],
    ["Could not reach the service", "offline"],
    ["invalid email", "bad_email"],
    ["boom", "other"],
  ])("%j is %s", (text, kind) => expect(classifySignInFailure(text)).toBe(kind));

  it.each([
    [null, "Unknown"],
    [{ signedIn: false }, "Not signed in"],
    [{ signedIn: true, tokenKind: "static" }, "Beta key"],
    [{ signedIn: true, tokenKind: "session", account: { email: "a@b.co" } }, "a@b.co"],
  ])("status %j reads %s", (status, text) => expect(statusSummary(status)).toBe(text));

  it("without the cloud build flag, the cloud pages open General", () => {
    expect(resolveSettingsPage("cloud", { privacyTools: true, briselCloud: false })).toBe("general");
    expect(resolveSettingsPage("processOn", { privacyTools: true, briselCloud: false })).toBe("general");
    expect(resolveSettingsPage("cloud", { privacyTools: true, briselCloud: true })).toBe("cloud");
  });
});

function cloud(extra: CommandTable = {}) {
  const state = { signedIn: false, tokenKind: "session", processOn: "device" };
  const b = fakeBridge({
    api_cloud_status: () => ({ signedIn: state.signedIn, tokenKind: state.signedIn ? state.tokenKind : null, account: state.signedIn ? { email: "ana@example.com" } : null }),
    api_get_process_on: () => ({ chosen: state.processOn, effective: state.processOn }),
    api_set_process_on: (a) => {
      state.processOn = a.mode as string;
      return { chosen: state.processOn, effective: state.processOn };
    },
    api_cloud_email_start: () => null,
    api_cloud_email_verify: (a) => {
      if (a.code !== "123456") throw "invalid code";
      state.signedIn = true;
      return null;
    },
    api_cloud_sign_out: () => void (state.signedIn = false),
    api_cloud_delete_account: () => ({ serviceDeleted: false, message: "" }),
    ...extra,
  });
  return { ...b, state };
}

const nav = { device: "mac" as const, open: vi.fn() };
async function show(node: React.ReactNode) {
  await render(<SettingsNavContext.Provider value={nav}>{node}</SettingsNavContext.Provider>);
  await settle();
}
const input = (label: string) => document.querySelector(`input[aria-label="${label}"]`) as HTMLInputElement;
const button = (label: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === label) as HTMLButtonElement | undefined;

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  Object.values(toasts).forEach((f) => f.mockReset());
});
afterEach(() => {
  removeBridge();
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

describe("Cloud tab", () => {
  it("checks the address, then signs in with the six digits typed", async () => {
    const c = cloud();
    await show(<CloudTab devMode={false} />);
    await type(input("Email me a code"), "ana@example");
    await click(button("Send code")!);
    expect(document.body.textContent).toContain("That does not look like an email address.");
    expect(c.calls("api_cloud_email_start")).toEqual([]);

    await type(input("Email me a code"), " ana@example.com ");
    await click(button("Send code")!);
    expect(c.calls("api_cloud_email_start")).toEqual([{ email: "ana@example.com" }]);
    expect(document.body.textContent).toContain("We sent a 6-digit code to ana@example.com. It works for 10 minutes.");

    await type(input("Check your email"), "12a34b5");
    expect(input("Check your email").value).toBe("12345");
    expect(button("Sign in")!.disabled).toBe(true);
    await type(input("Check your email"), "12a34b56");
    expect(input("Check your email").value).toBe("123456");
    await click(button("Sign in")!);
    expect(c.calls("api_cloud_email_verify")).toEqual([{ email: "ana@example.com", code: "123456" }]);
    expect(document.body.textContent).toContain("ana@example.com");
    expect(button("Sign out")).toBeTruthy();
    expect(button("Delete")).toBeTruthy();
  });

  it("a wrong code is told in the sign-in wording; Start over clears it", async () => {
    cloud();
    await show(<CloudTab devMode={false} />);
    await type(input("Email me a code"), "ana@example.com");
    await click(button("Send code")!);
    await type(input("Check your email"), "000000");
    await click(button("Sign in")!);
    expect(document.body.textContent).toContain("That code is wrong or has expired.");
    await click(button("Start over")!);
    expect(document.body.textContent).not.toContain("That code is wrong or has expired.");
    expect(input("Email me a code").value).toBe("ana@example.com");
  });

  it("a static token hides Account and Delete but keeps Sign out", async () => {
    const c = cloud();
    c.state.signedIn = true;
    c.state.tokenKind = "static";
    await show(<CloudTab devMode={false} />);
    expect(button("Sign out")).toBeTruthy();
    expect(button("Delete")).toBeUndefined();
    expect(document.body.textContent).not.toContain("Account");
    await click(button("Sign out")!);
    expect(c.calls("api_cloud_sign_out")).toHaveLength(1);
    expect(input("Email me a code")).toBeTruthy();
  });

  it("deleting asks first and says when the service kept its copy", async () => {
    const c = cloud();
    c.state.signedIn = true;
    await show(<CloudTab devMode={false} />);
    await click(button("Delete")!);
    expect(c.calls("api_cloud_delete_account")).toEqual([]);
    await click(button("Delete account and data")!);
    expect(c.calls("api_cloud_delete_account")).toHaveLength(1);
    expect(toasts.info).toHaveBeenCalledWith("Signed out here. The service could not be reached, so its copy was not deleted yet.");
  });

  it("the Process on row opens its page", async () => {
    cloud();
    await show(<CloudTab devMode={false} />);
    await click([...document.querySelectorAll("button")].find((b) => b.textContent?.startsWith("Process on"))!);
    expect(nav.open).toHaveBeenCalledWith("processOn");
  });
});

describe("Process on page", () => {
  const radio = (label: string) => document.querySelector(`[role=radio][aria-label="${label}"]`) as HTMLElement;

  it("choosing Cloud signed out asks to sign in, and signing in chooses Cloud without a second click", async () => {
    const c = cloud();
    await show(<ProcessOnPage />);
    expect(radio("Device").getAttribute("aria-checked")).toBe("true");
    await click(radio("Cloud"));
    expect(document.body.textContent).toContain("Sign in to use Cloud");
    expect(c.calls("api_set_process_on")).toEqual([]);

    await type(input("Email me a code"), "ana@example.com");
    await click(button("Send code")!);
    await type(input("Check your email"), "123456");
    await click(button("Sign in")!);
    expect(c.calls("api_set_process_on")).toEqual([{ mode: "cloud" }]);
    expect(radio("Cloud").getAttribute("aria-checked")).toBe("true");
    expect(document.body.textContent).not.toContain("Sign in to use Cloud");
  });

  it("an unreachable service and a refused change are told", async () => {
    let reachable = false;
    const c = cloud({
      api_cloud_status: () => {
        if (!reachable) throw "Could not reach the service";
        return { signedIn: true, tokenKind: "session" };
      },
      api_set_process_on: () => {
        throw "not allowed";
      },
    });
    await show(<ProcessOnPage />);
    await click(radio("Cloud"));
    expect(toasts.error).toHaveBeenCalledWith("Could not reach Brisel Cloud", { description: "Could not reach the service" });
    expect(c.calls("api_set_process_on")).toEqual([]);
    reachable = true;
    await click(radio("Cloud"));
    expect(c.calls("api_set_process_on")).toEqual([{ mode: "cloud" }]);
    expect(toasts.error).toHaveBeenLastCalledWith("Could not change where processing happens", { description: "not allowed" });
    expect(radio("Device").getAttribute("aria-checked")).toBe("true");
  });
});
