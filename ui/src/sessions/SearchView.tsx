// The sidebar's search results: spoken words through the moments search, 250 ms after the last
// keystroke, then the count of all lines when the first ones fill a page; plus meetings whose
// title matches. A newer query drops the older answers. From the moment the text changes until its
// own answer comes, an older answer on screen is marked as the older query's (dimmed, the header
// saying what is searched) and none of its rows opens: a press must never open a meeting of the
// word that was there before.
import { memo, useEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { useHref, useNavigate } from "react-router";
import { describeError } from "../lib/errorText";
import { invoke } from "../lib/ipc";
import {
  formatSessionWhen,
  joinResults,
  readSearchAnswer,
  readSearchCounts,
  resultPath,
  SEARCH_PAGE_LINES,
  searchHeader,
  titleFinder,
  type SearchCounts,
  type SearchHit,
  type SearchResult,
} from "./homeItems";
import { useIosHome } from "./IosHomeProvider";
import type { TimelineSession } from "./sessionService";

export const SEARCH_QUIET_MS = 250;

// The longest a count waits for the frame: a view that draws no frames (a hidden window) still
// gets its count.
const FRAME_WAIT_MS = 1000;

// Runs `then` once, when the next frame is drawn (a frame's callbacks run before its drawing, a
// timer set there after it) or FRAME_WAIT_MS from now, whichever comes first; answers a function
// that stops it before it runs.
function afterNextFrame(then: () => void): () => void {
  let drawn: ReturnType<typeof setTimeout> | undefined;
  const stop = () => {
    cancelAnimationFrame(frame);
    clearTimeout(drawn);
    clearTimeout(late);
  };
  const run = () => {
    stop();
    then();
  };
  const frame = requestAnimationFrame(() => {
    drawn = setTimeout(run, 0);
  });
  const late = setTimeout(run, FRAME_WAIT_MS);
  return stop;
}

/** The answer when nothing matches: that no meeting does, and what was looked at. */
export const noMatchText = (query: string) => `No meeting matches “${query}”. Search looks for the words said and the titles, in every meeting and every language.`;

/** The header while a query's answer has not come yet. */
export const searchingText = (query: string) => `Searching “${query}”…`;

interface Answer {
  query: string;
  /** The library as it was read when the query was asked: one read again makes the answer an older one. */
  library: readonly TimelineSession[];
  hits: SearchHit[];
  counts: SearchCounts | null;
  /** A full page came back and the count of all is on its way. */
  counting: boolean;
  /** Why the spoken words could not be searched: never shown as "no match". */
  failed?: string;
}

const FILTERS = { speaker: null, tag: null, from: null, to: null };

export function SearchView({ query }: { query: string }) {
  const { sessions, behind } = useIosHome();
  const q = query.trim();
  const [answer, setAnswer] = useState<Answer | null>(null);
  const asked = useRef(0);
  // The titles are read once per library; each key then reads only what the key before matched.
  const findTitled = useMemo(() => titleFinder(sessions), [sessions]);
  const finder = useRef(findTitled);
  finder.current = findTitled;
  // The text last asked: the library read again under the same text is asked at once, not after
  // the quiet time that lets keys settle, so that its older answer is dimmed no longer than the ask.
  const lastText = useRef<string | null>(null);

  // An answer holds the library as it was when it was asked: once the library is read again (a
  // meeting deleted, erased, renamed or written up), the same query is asked again and the answer
  // on screen is the older one until it comes, so that no line the library no longer holds opens.
  useEffect(() => {
    const ticket = ++asked.current;
    if (q === "") {
      lastText.current = null;
      setAnswer(null);
      return;
    }
    const current = () => ticket === asked.current;
    // Whether this query's scan (its first lines or its count) still runs in the back end.
    let scanning = false;
    // Stops a count that waits for the first lines to be drawn, before it is asked.
    let unasked = () => {};
    const count = () => {
      if (!current()) return;
      scanning = true;
      invoke<unknown>("api_count_moments", { query: q, ...FILTERS }).then(
        (c) => {
          scanning = false;
          if (current()) setAnswer((a) => a && { ...a, counts: readSearchCounts(c), counting: false });
        },
        (e) => {
          scanning = false;
          if (!current()) return;
          console.error("[Search] counting failed:", e);
          setAnswer((a) => a && { ...a, counting: false });
        },
      );
    };
    const quiet = lastText.current === q ? 0 : SEARCH_QUIET_MS;
    const timer = setTimeout(() => {
      // The first lines come without waiting for the whole library to be read; when they fill a
      // page, the count of all is asked after them. Each ask stops the scan of the one before.
      lastText.current = q;
      scanning = true;
      const searched = invoke<unknown>("api_search_moments", { query: q, ...FILTERS });
      // The title matches are found while the back end reads the lines, not after they come.
      finder.current(q);
      searched.then(
        (found) => {
          scanning = false;
          if (!current()) return;
          const { hits, counts } = readSearchAnswer(found);
          const counting = !counts && hits.length >= SEARCH_PAGE_LINES;
          setAnswer({ query: q, library: sessions, hits, counts, counting });
          // The count reads the whole library on several threads: it is asked once the frame that
          // shows the first lines is drawn, so that it takes no time from drawing them.
          if (counting) unasked = afterNextFrame(count);
        },
        (e) => {
          scanning = false;
          if (!current()) return;
          console.error("[Search] failed:", e);
          setAnswer({ query: q, library: sessions, hits: [], counts: null, counting: false, failed: describeError(e) || "Search failed." });
        },
      );
    }, quiet);
    return () => {
      clearTimeout(timer);
      unasked();
      // The text changed (or search closed): a scan of the older text stops now, not when the
      // next one is asked, so that it takes no time from the new search. A blank ask reads
      // nothing and takes the older one's place.
      if (scanning) invoke<unknown>("api_search_moments", { query: "", ...FILTERS }).catch(() => {});
    };
  }, [q, sessions]);

  // Made once per answer (and library): a key that only dims the answer neither joins nor draws
  // its rows again.
  const shownQuery = answer?.query;
  const shownHits = answer?.hits;
  const results = useMemo<SearchResult[]>(
    () => (shownQuery !== undefined && shownHits ? joinResults(shownHits, findTitled(shownQuery)) : []),
    [shownQuery, shownHits, findTitled],
  );

  if (q === "") return <p className="sidebar-empty">Type a phrase. Search looks for the words you say.</p>;
  // An answer of another text, or of the library before it was read again, is an older one: shown
  // only dimmed, under what is searched now. So is every answer from a removal's ask to forget until
  // the library read after it comes: a meeting whose rows are gone never opens from here.
  const fresh = answer !== null && answer.query === q && answer.library === sessions && !behind ? answer : null;
  if (!fresh && results.length === 0) {
    return (
      <p className="sidebar-empty" role="status" aria-busy="true" data-searching={q}>
        {searchingText(q)}
      </p>
    );
  }
  const failure = fresh?.failed ? (
    <p className="sidebar-empty" role="alert">
      {fresh.failed}
    </p>
  ) : null;
  if (fresh && results.length === 0) return failure ?? <p className="sidebar-empty">{noMatchText(fresh.query)}</p>;
  const shown = answer as Answer;
  return (
    <div
      className={fresh ? "search-results" : "search-results is-stale"}
      data-query={shown.query}
      aria-busy={fresh ? undefined : true}
      data-searching={fresh ? undefined : q}
    >
      {failure}
      <p className="group-label" role="status">
        {fresh ? searchHeader(results, sessions.length, shown.counts, shown.hits.length, shown.counting) : searchingText(q)}
      </p>
      <ResultRows results={results} open={fresh !== null} />
    </div>
  );
}

/**
 * The answer's rows. Open, each is a link to its meeting or line; dimmed (the older query's), the
 * same elements lose their address, so that none opens and dimming changes attributes rather than
 * drawing the rows anew. A newer answer's rows that are the older one's lines keep their elements.
 */
const ResultRows = memo(function ResultRows({ results, open }: { results: readonly SearchResult[]; open: boolean }) {
  const navigate = useNavigate();
  const base = useHref("/").replace(/\/$/, "");
  const bodies = useMemo(() => {
    const now = new Date();
    return results.map((r) => {
      const ms = Date.parse(r.startedAt);
      return (
        <>
          <span className="session-title">{r.title || "Untitled meeting"}</span>
          <span className="session-when">{Number.isNaN(ms) ? "" : formatSessionWhen(new Date(ms), now)}</span>
          {r.text && <span className="search-text">{r.text}</span>}
        </>
      );
    });
  }, [results]);
  // One handler for every row, as a router link would: a plain press opens within the page.
  const follow = (e: MouseEvent<HTMLUListElement>) => {
    const row = (e.target as Element).closest("a[data-result]");
    const r = row && results.find((x) => x.key === (row as HTMLElement).dataset.result);
    if (!r || e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey || e.ctrlKey || e.shiftKey) return;
    e.preventDefault();
    void navigate(resultPath(r));
  };
  return (
    <ul className="session-list" onClick={open ? follow : undefined}>
      {results.map((r, i) => (
        <li key={r.key}>
          <a
            className="session-row search-result"
            href={open ? base + resultPath(r) : undefined}
            data-result={open ? r.key : undefined}
            aria-disabled={open ? undefined : "true"}
          >
            {bodies[i]}
          </a>
        </li>
      ))}
    </ul>
  );
});
