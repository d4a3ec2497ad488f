// The sidebar's search results: spoken words through the moments search, 250 ms after the last
// keystroke, then the count of all lines when the first ones fill a page; plus meetings whose
// title matches. A newer query drops the older answers.
import { useEffect, useRef, useState } from "react";
import { Link } from "react-router";
import { invoke } from "../lib/ipc";
import {
  formatSessionWhen,
  readSearchAnswer,
  readSearchCounts,
  resultPath,
  SEARCH_PAGE_LINES,
  searchHeader,
  searchResults,
  type SearchCounts,
  type SearchHit,
  type SearchResult,
} from "./homeItems";
import { useIosHome } from "./IosHomeProvider";

export const SEARCH_QUIET_MS = 250;

/** The answer when nothing matches: that no meeting does, and what was looked at. */
export const noMatchText = (query: string) => `No meeting matches “${query}”. Search looks for the words said and the titles, in every meeting and every language.`;

interface Answer {
  query: string;
  hits: SearchHit[];
  counts: SearchCounts | null;
  /** A full page came back and the count of all is on its way. */
  counting: boolean;
}

const FILTERS = { speaker: null, tag: null, from: null, to: null };

export function SearchView({ query }: { query: string }) {
  const { sessions } = useIosHome();
  const q = query.trim();
  const [answer, setAnswer] = useState<Answer | null>(null);
  const asked = useRef(0);

  useEffect(() => {
    const ticket = ++asked.current;
    if (q === "") {
      setAnswer(null);
      return;
    }
    const current = () => ticket === asked.current;
    const timer = setTimeout(() => {
      // The first lines come without waiting for the whole library to be read; when they fill a
      // page, the count of all is asked after them. Each ask stops the scan of the one before.
      invoke<unknown>("api_search_moments", { query: q, ...FILTERS }).then(
        (found) => {
          if (!current()) return;
          const { hits, counts } = readSearchAnswer(found);
          const counting = !counts && hits.length >= SEARCH_PAGE_LINES;
          setAnswer({ query: q, hits, counts, counting });
          if (!counting) return;
          invoke<unknown>("api_count_moments", { query: q, ...FILTERS }).then(
            (c) => current() && setAnswer((a) => a && { ...a, counts: readSearchCounts(c), counting: false }),
            (e) => {
              if (!current()) return;
              console.error("[Search] counting failed:", e);
              setAnswer((a) => a && { ...a, counting: false });
            },
          );
        },
        (e) => {
          if (!current()) return;
          console.error("[Search] failed:", e);
          setAnswer({ query: q, hits: [], counts: null, counting: false });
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
    <div className="search-results" data-query={answer.query}>
      <p className="group-label" role="status">
        {searchHeader(results, sessions.length, answer.counts, answer.hits.length, answer.counting)}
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
