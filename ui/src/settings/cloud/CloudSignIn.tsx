// Signing in to Brisel Cloud: an e-mail address, then the six-digit code sent to it.
import { useState } from "react";
import { cloudService } from "../../cloud/cloudService";
import { cloudErrorText } from "../../cloud/cloudText";
import { ActionRow, Footnote, TextFieldRow } from "../kit";
import { CODE_LENGTH, NOT_AN_EMAIL, codeDigits, looksLikeEmail, signInErrorText } from "./cloudSignIn";

export function CloudSignIn({ onSignedIn }: { onSignedIn(): void }) {
  const [step, setStep] = useState<"email" | "code">("email");
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  const sendCode = async () => {
    if (busy || email.trim() === "") return;
    if (!looksLikeEmail(email)) {
      setError(NOT_AN_EMAIL);
      return;
    }
    setBusy(true);
    setError("");
    try {
      await cloudService.emailStart(email.trim());
      setCode("");
      setStep("code");
    } catch (e) {
      setError(signInErrorText(cloudErrorText(e)));
    } finally {
      setBusy(false);
    }
  };

  const signIn = async () => {
    if (busy || code.length !== CODE_LENGTH) return;
    setBusy(true);
    setError("");
    try {
      await cloudService.emailVerify(email.trim(), code);
      onSignedIn();
    } catch (e) {
      setError(signInErrorText(cloudErrorText(e)));
    } finally {
      setBusy(false);
    }
  };

  return (
    <>
      {step === "email" ? (
        <TextFieldRow
          title="Email me a code"
          description="No password. We send a 6-digit code to this address."
          type="email"
          placeholder="you@example.com"
          value={email}
          onChange={setEmail}
          onEnter={() => void sendCode()}
          action={{ label: busy ? "Sending…" : "Send code", onClick: () => void sendCode(), disabled: busy || email.trim() === "" }}
        />
      ) : (
        <>
          <TextFieldRow
            title="Check your email"
            description={`We sent a 6-digit code to ${email.trim()}. It works for 10 minutes.`}
            mono
            placeholder="123456"
            value={code}
            onChange={(v) => setCode(codeDigits(v))}
            onEnter={() => void signIn()}
            action={{ label: busy ? "Checking…" : "Sign in", onClick: () => void signIn(), disabled: busy || code.length !== CODE_LENGTH }}
          />
          <ActionRow
            title="Wrong address, or no email?"
            actionLabel="Start over"
            onAction={() => {
              setStep("email");
              setError("");
            }}
          />
        </>
      )}
      {error && <Footnote text={<span className="settings-warning">{error}</span>} />}
    </>
  );
}
