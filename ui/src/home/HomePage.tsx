import { useMemo } from "react";
import { shellFirstLaunch } from "../lib/firstLaunch";
import { hasBridge } from "../lib/ipc";
import { Home } from "./Home";

/** The home page, route "/". */
export function HomePage() {
  const firstLaunch = useMemo(() => {
    if (!hasBridge()) return undefined;
    const f = shellFirstLaunch();
    void f.start();
    return f;
  }, []);
  return <Home firstLaunch={firstLaunch} />;
}
