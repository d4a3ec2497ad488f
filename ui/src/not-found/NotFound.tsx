// What any address without a page of its own shows. Its look is fixed and independent of the
// application's theme: it follows only the system's light or dark preference.
import { useEffect } from "react";

export const NOT_FOUND_TITLE = "404: This page could not be found.";

const RULE_STYLE = `
.not-found { color: #000; background: #fff; }
.not-found h1 { border-right: 1px solid rgba(0, 0, 0, 0.3); }
@media (prefers-color-scheme: dark) {
  .not-found { color: #fff; background: #000; }
  .not-found h1 { border-right: 1px solid rgba(255, 255, 255, 0.3); }
}`;

/** Sets the document title and asks search engines not to index the page while it shows. */
function useNotFoundDocument() {
  useEffect(() => {
    const title = document.title;
    document.title = NOT_FOUND_TITLE;
    const robots = document.createElement("meta");
    robots.name = "robots";
    robots.content = "noindex";
    document.head.appendChild(robots);
    return () => {
      document.title = title;
      robots.remove();
    };
  }, []);
}

export function NotFound() {
  useNotFoundDocument();
  return (
    <main
      className="not-found"
      style={{
        height: "100%",
        minHeight: "100vh",
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        justifyContent: "center",
        textAlign: "center",
        fontFamily: 'system-ui, "Segoe UI", Roboto, Helvetica, Arial, sans-serif',
      }}
    >
      <style>{RULE_STYLE}</style>
      <div>
        <h1
          style={{
            display: "inline-block",
            margin: "0 20px 0 0",
            paddingRight: 23,
            fontSize: 24,
            fontWeight: 500,
            verticalAlign: "top",
            lineHeight: "49px",
          }}
        >
          404
        </h1>
        <div style={{ display: "inline-block" }}>
          <h2 style={{ fontSize: 14, fontWeight: 400, lineHeight: "49px", margin: 0 }}>This page could not be found.</h2>
        </div>
      </div>
    </main>
  );
}
