import { hasBridge } from "../lib/ipc";

/** The start page until the real pages arrive: the product name and whether the shell is reachable. */
export function Home() {
  const connected = hasBridge();
  return (
    <main className="page">
      <h1 className="product">Brisel</h1>
      <p className="status" data-state={connected ? "connected" : "detached"}>
        {connected ? "Ready. Connected to the desktop app." : "Ready. Running outside the desktop app."}
      </p>
    </main>
  );
}
