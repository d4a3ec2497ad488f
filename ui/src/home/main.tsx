import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../styles/app.css";
import { shellFirstLaunch } from "../lib/firstLaunch";
import { hasBridge } from "../lib/ipc";
import { Home } from "./Home";

// Started before the first render, so that the listeners are in place as early as the page can
// have them.
const firstLaunch = hasBridge() ? shellFirstLaunch() : undefined;
void firstLaunch?.start();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Home firstLaunch={firstLaunch} />
  </StrictMode>,
);
