// The sidebar's search results: spoken words through the moments search, 250 ms after the last
// keystroke, plus meetings whose title matches. A newer query drops the older answer.
import { useEffect, useRef, useState } from "react";
import { Link } from "react-router";
import { invoke } from "../lib/ipc";
import { formatSessionWhen, readSearchAnswer, resultPath, searchHeader, searchResults, type SearchCounts, type SearchHit, type SearchResult } from "./homeItems";
import { useIosHome } from "./IosHomeProvider";

export const SEARCH_QUIET_MS = 250;

/** The answer when nothing matches: that no meeting does, and what was looked at. */
export const noMatchText = (query: string) => `No meeting matches “${query}”. Search looks for the words said and the titles, in every meeting and every language.`;

export function SearchView({ query }: { query: string }) {
  const { sessions } = useIosHome();
  const q = query.trim();
  const [answer, setAnswer] = useState<{ query: string; hits: SearchHit[]; counts: SearchCounts | null } | null>(null);
  const asked = useRef(0);

  useEffect(() => {
    const ticket = ++asked.current;
    if (q === "") {
      setAnswer(null);
      return;
    }
    const timer = setTimeout(() => {
      // The back end answers the first lines with the counts of all: a common word in a large
      // library matches far more lines than a list can show.
      invoke<unknown>("api_search_moments", { query: q, speaker: null, tag: null, from: null, to: null, withCounts: true }).then(
        (found) => ticket === asked.current && setAnswer({ query: q, ...readSearchAnswer(found) }),
        (e) => {
          console.error("[Search] failed:", e);
          if (ticket === asked.current) setAnswer({ query: q, hits: [], counts: null });
        },
      );
    }, SEARCH_QUIET_MS);
    return () => clearTimeout(timer);
  }, [q]);

  if (q === "") return <p className="sidebar-empty">Type a phrase. Search looks for the words you say.</p>;
  if (!answer) return null;
  const results: SearchResult[] = searchResults(answer.query, answer.hits, sessions);
  if (results.length === 0) return <p className="sidebar-empty">{noMatchText(answer.query)}</p>;
  const now = new Date();
  return (
    <div className="search-results">
      <p className="group-label" role="status">
        {searchHeader(results, sessions.length, answer.counts, answer.hits.length)}
      </p>
      <ul className="session-list">
        {results.map((r) => {
          const ms = Date.parse(r.startedAt);
          return (
            <li key={r.key}>
              <Link className="session-row search-result" to={resultPath(r)} data-result={r.key}>
                <span className="session-title">{r.title || "Untitled meeting"}</span>
                <span className="session-when">{Number.isNaN(ms) ? "" : formatSessionWhen(new Date(ms), now)}</span>
                {r.text && <span className="search-text">{r.text}</span>}
              </Link>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
