// The live transcript as the pages show it: "transcript-update" events arrive out of order and
// sometimes twice; the buffer batches them, shows each sequence id once (the first one received
// wins) and keeps the list in the order of the audio, not of arrival.

/** A "transcript-update" payload, as far as the pages read it. */
export interface TranscriptUpdate {
  text: string;
  timestamp: string;
  sequence_id?: number;
  chunk_start_time?: number;
  is_partial?: boolean;
  confidence?: number;
  audio_start_time?: number;
  audio_end_time?: number;
  duration?: number;
}

export interface LiveLine {
  id: string;
  text: string;
  timestamp: string;
  sequence_id: number;
  chunk_start_time?: number;
  is_partial: boolean;
  confidence?: number;
  audio_start_time?: number;
  audio_end_time?: number;
  duration?: number;
}

/** A line as the back end keeps it (`get_transcript_history`, and a stop it holds for the pages). */
export interface HistoryEntry {
  id: string | number;
  text: string;
  display_time: string;
  sequence_id: number;
  audio_start_time?: number;
  audio_end_time?: number;
  confidence?: number;
  duration?: number;
}

/** The back end's line as the page shows and saves it. */
export function historyLine(e: HistoryEntry): LiveLine {
  return {
    id: String(e.id),
    text: e.text,
    timestamp: e.display_time,
    sequence_id: e.sequence_id,
    chunk_start_time: e.audio_start_time,
    is_partial: false,
    confidence: e.confidence,
    audio_start_time: e.audio_start_time,
    audio_end_time: e.audio_end_time,
    duration: e.duration,
  };
}

/** How long after arrival a pending line counts as stale rather than recent. */
export const STALE_AFTER_MS = 100;
/** The batching delay after the last event of a burst. */
export const BATCH_DELAY_MS = 10;

interface Pending {
  line: LiveLine;
  arrivedAt: number;
}

const byAudioOrder = (a: LiveLine, b: LiveLine) =>
  (a.chunk_start_time ?? 0) - (b.chunk_start_time ?? 0) || a.sequence_id - b.sequence_id;

export class TranscriptBuffer {
  private lines: LiveLine[] = [];
  private readonly pending = new Map<number, Pending>();
  private lastInOrder = 0;
  private arrivals = 0;

  get transcripts(): readonly LiveLine[] {
    return this.lines;
  }

  /** Takes one event; answers whether it was kept (a timer should then process the pending lines). */
  receive(update: TranscriptUpdate, now: number): boolean {
    const seq = update.sequence_id;
    // A line without a sequence id cannot be placed or deduplicated, so it is never shown.
    if (typeof seq !== "number" || !Number.isFinite(seq)) return false;
    if (this.pending.has(seq)) return false;
    const line: LiveLine = {
      id: `${now}-${this.arrivals++}`,
      text: update.text,
      timestamp: update.timestamp,
      sequence_id: seq,
      chunk_start_time: update.chunk_start_time,
      is_partial: update.is_partial ?? false,
      confidence: update.confidence,
      audio_start_time: update.audio_start_time,
      audio_end_time: update.audio_end_time,
      duration: update.duration,
    };
    this.pending.set(seq, { line, arrivedAt: now });
    return true;
  }

  /** Merges the pending lines into the list; `forced` takes every pending line at once. Answers whether the list changed. */
  process(now: number, forced = false): boolean {
    const inOrder: LiveLine[] = [];
    for (let next = this.lastInOrder + 1; this.pending.has(next); next++) {
      inOrder.push(this.pending.get(next)!.line);
      this.pending.delete(next);
      this.lastInOrder = next;
    }
    const recent: LiveLine[] = [];
    const stale: LiveLine[] = [];
    const rest: LiveLine[] = [];
    for (const { line, arrivedAt } of this.pending.values()) {
      if (forced) rest.push(line);
      else if (now - arrivedAt > STALE_AFTER_MS) stale.push(line);
      else recent.push(line);
    }
    this.pending.clear();
    const batch = [...inOrder, ...recent.sort(byAudioOrder), ...stale.sort(byAudioOrder), ...rest.sort(byAudioOrder)];
    const shown = new Set(this.lines.map((l) => l.sequence_id));
    const fresh = batch.filter((l) => !shown.has(l.sequence_id));
    if (fresh.length === 0) return false;
    this.lines = [...this.lines, ...fresh].sort(byAudioOrder);
    return true;
  }

  /**
   * Replaces the list with lines read back from the back end (a window reloaded during a
   * recording). Lines arriving later continue after the highest sequence id read.
   */
  replace(lines: readonly LiveLine[]): void {
    this.lines = [...lines].sort(byAudioOrder);
    for (const l of lines) this.lastInOrder = Math.max(this.lastInOrder, l.sequence_id);
  }

  /** Empties the list; the pending lines and the counters stay. */
  clear(): void {
    this.lines = [];
  }
}
