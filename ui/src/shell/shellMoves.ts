// Moves the back end asks for (a notification's Open or Send, the tray's Settings) go through the
// router, as a link in the pages does: a reload would drop what the pages hold of a running
// recording. The back end calls the function this puts on the window
// (app/src/shell/page_moves.h), and loads the path itself while the function is not there yet.
import { useEffect } from "react";
import { useNavigate } from "react-router";

declare global {
  interface Window {
    __briselMoveTo?: (path: string) => void;
  }
}

/** Only paths of the pages' own: anything else would not be a move within them. */
export function isPagePath(path: unknown): path is string {
  return typeof path === "string" && path.startsWith("/") && !path.startsWith("//");
}

export function useShellMoves(): void {
  const navigate = useNavigate();
  useEffect(() => {
    const move = (path: string) => {
      if (isPagePath(path)) navigate(path);
    };
    window.__briselMoveTo = move;
    return () => {
      if (window.__briselMoveTo === move) delete window.__briselMoveTo;
    };
  }, [navigate]);
}
