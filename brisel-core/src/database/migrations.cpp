#include "database/migrations.h"

#include <iterator>

namespace brisel_core::database {
namespace {

// Rules every script below keeps:
// - Tables and indexes are created IF NOT EXISTS: an older back end's database, adopted without a
//   ledger, already holds the first tables and must be extended from there, not refused.
// - Columns are appended with ALTER TABLE ... ADD COLUMN, so the physical column order is the
//   order of the versions that added them; readers and the settings rebuild depend on it.
// - Explanations live in these C++ comments, not in the SQL: the ledger checksums every byte of a
//   script, so a script's text is frozen once released while these comments may still be improved.

// The first schema, as an older back end left it.
constexpr std::string_view kInitialSchema = R"sql(
CREATE TABLE IF NOT EXISTS meetings (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS transcripts (
    id TEXT PRIMARY KEY,
    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    transcript TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    summary TEXT,
    action_items TEXT,
    key_points TEXT);

CREATE TABLE IF NOT EXISTS summary_processes (
    meeting_id TEXT PRIMARY KEY REFERENCES meetings(id) ON DELETE CASCADE,
    status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    error TEXT,
    result TEXT,
    start_time TEXT,
    end_time TEXT,
    chunk_count INTEGER DEFAULT 0,
    processing_time REAL DEFAULT 0.0,
    metadata TEXT);

CREATE TABLE IF NOT EXISTS transcript_chunks (
    meeting_id TEXT PRIMARY KEY REFERENCES meetings(id) ON DELETE CASCADE,
    meeting_name TEXT,
    transcript_text TEXT NOT NULL,
    model TEXT NOT NULL,
    model_name TEXT NOT NULL,
    chunk_size INTEGER,
    overlap INTEGER,
    created_at TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS settings (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    whisperModel TEXT NOT NULL,
    groqApiKey TEXT,
    openaiApiKey TEXT,
    anthropicApiKey TEXT,
    ollamaApiKey TEXT);

CREATE TABLE IF NOT EXISTS transcript_settings (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    whisperApiKey TEXT,
    deepgramApiKey TEXT,
    elevenLabsApiKey TEXT,
    groqApiKey TEXT,
    openaiApiKey TEXT);
)sql";

// The new key belongs right after the other provider keys, which ADD COLUMN cannot do, so the
// table is rebuilt. The copy names its columns rather than relying on `SELECT *`, so a settings
// table with columns in another order still lands in the right places. No table refers to
// `settings`, so dropping it with foreign keys on touches nothing else.
constexpr std::string_view kAddOpenRouterApiKey = R"sql(
CREATE TABLE IF NOT EXISTS settings_new (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    whisperModel TEXT NOT NULL,
    groqApiKey TEXT,
    openaiApiKey TEXT,
    anthropicApiKey TEXT,
    ollamaApiKey TEXT,
    openRouterApiKey TEXT);

INSERT INTO settings_new (id, provider, model, whisperModel, groqApiKey, openaiApiKey, anthropicApiKey, ollamaApiKey, openRouterApiKey)
SELECT id, provider, model, whisperModel, groqApiKey, openaiApiKey, anthropicApiKey, ollamaApiKey, NULL
FROM settings;

DROP TABLE settings;

ALTER TABLE settings_new RENAME TO settings;
)sql";

constexpr std::string_view kAddAudioSyncFields = R"sql(
ALTER TABLE meetings ADD COLUMN folder_path TEXT;
ALTER TABLE transcripts ADD COLUMN audio_start_time REAL;
ALTER TABLE transcripts ADD COLUMN audio_end_time REAL;
ALTER TABLE transcripts ADD COLUMN duration REAL;
)sql";

constexpr std::string_view kAddOllamaEndpoint = R"sql(
ALTER TABLE settings ADD COLUMN ollamaEndpoint TEXT;
)sql";

constexpr std::string_view kAddSummaryBackup = R"sql(
ALTER TABLE summary_processes ADD COLUMN result_backup TEXT;
ALTER TABLE summary_processes ADD COLUMN result_backup_timestamp TEXT;
)sql";

constexpr std::string_view kAddCustomOpenAiConfig = R"sql(
ALTER TABLE settings ADD COLUMN customOpenAIConfig TEXT;
)sql";

// Databases written by earlier builds hold this version in their ledger; the version must stay
// (a ledger version the program lacks is refused) although it changes no table.
constexpr std::string_view kKeepVersion = R"sql(
-- No schema change: this version only keeps its place in the sequence.
)sql";

constexpr std::string_view kAddSpeakerField = R"sql(
ALTER TABLE transcripts ADD COLUMN speaker TEXT;
)sql";

constexpr std::string_view kAddMeetingNotes = R"sql(
CREATE TABLE IF NOT EXISTS meeting_notes (
    meeting_id TEXT NOT NULL PRIMARY KEY REFERENCES meetings(id) ON DELETE CASCADE,
    notes_markdown TEXT,
    notes_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL);

CREATE INDEX IF NOT EXISTS idx_meeting_notes_meeting_id ON meeting_notes(meeting_id);
)sql";

constexpr std::string_view kAddGeminiApiKey = R"sql(
ALTER TABLE settings ADD COLUMN geminiApiKey TEXT;
)sql";

// NOCASE on `term` makes meeting transcription and dictation meet in one row whatever the case.
constexpr std::string_view kAddDictionary = R"sql(
CREATE TABLE IF NOT EXISTS dictionary (
    id TEXT NOT NULL PRIMARY KEY,
    term TEXT COLLATE NOCASE NOT NULL UNIQUE,
    source TEXT NOT NULL,
    frequency INTEGER NOT NULL DEFAULT 1,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL);

CREATE INDEX IF NOT EXISTS idx_dictionary_last_seen ON dictionary(last_seen);
CREATE INDEX IF NOT EXISTS idx_dictionary_frequency ON dictionary(frequency);
)sql";

constexpr std::string_view kAddDictionaryMisheard = R"sql(
ALTER TABLE dictionary ADD COLUMN misheard TEXT;
)sql";

constexpr std::string_view kAddDictations = R"sql(
CREATE TABLE IF NOT EXISTS dictations (
    id TEXT PRIMARY KEY,
    text TEXT NOT NULL,
    created_at TEXT NOT NULL,
    duration_ms INTEGER);

CREATE INDEX IF NOT EXISTS idx_dictations_created_at ON dictations(created_at);
)sql";

constexpr std::string_view kAddWebhooks = R"sql(
CREATE TABLE IF NOT EXISTS webhooks (
    id TEXT PRIMARY KEY,
    url TEXT NOT NULL,
    secret TEXT NOT NULL,
    description TEXT,
    event_types TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    payload_mode TEXT NOT NULL DEFAULT 'metadata_only',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS webhook_deliveries (
    id TEXT PRIMARY KEY,
    webhook_id TEXT NOT NULL REFERENCES webhooks(id) ON DELETE CASCADE,
    event_type TEXT NOT NULL,
    payload TEXT NOT NULL,
    payload_mode TEXT NOT NULL DEFAULT 'metadata_only',
    status TEXT NOT NULL DEFAULT 'pending',
    attempt_count INTEGER NOT NULL DEFAULT 0,
    max_attempts INTEGER NOT NULL DEFAULT 5,
    next_retry_at TEXT,
    last_error TEXT,
    response_status_code INTEGER,
    response_body_snippet TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    delivered_at TEXT);

CREATE INDEX IF NOT EXISTS idx_webhook_deliveries_status_retry ON webhook_deliveries(status, next_retry_at);
CREATE INDEX IF NOT EXISTS idx_webhook_deliveries_webhook_id ON webhook_deliveries(webhook_id);
)sql";

constexpr std::string_view kAddLocalApiSettings = R"sql(
CREATE TABLE IF NOT EXISTS local_api_settings (
    id TEXT PRIMARY KEY DEFAULT '1',
    enabled INTEGER NOT NULL DEFAULT 0,
    port INTEGER NOT NULL DEFAULT 4757,
    hashed_api_key TEXT,
    key_created_at TEXT);
)sql";

constexpr std::string_view kAddSpeakers = R"sql(
CREATE TABLE IF NOT EXISTS speakers (
    id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    voiceprint BLOB,
    embedding_model TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL);

ALTER TABLE transcripts ADD COLUMN speaker_id TEXT REFERENCES speakers(id) ON DELETE SET NULL;

CREATE INDEX IF NOT EXISTS idx_transcripts_speaker_id ON transcripts(speaker_id);
)sql";

// A sample outlives its meeting (SET NULL); the unique pair lets the writer replace a speaker's
// sample from the same meeting, while detached samples (NULL meeting) are not limited.
constexpr std::string_view kAddSpeakerEmbeddings = R"sql(
CREATE TABLE IF NOT EXISTS speaker_embeddings (
    id TEXT PRIMARY KEY,
    speaker_id TEXT NOT NULL REFERENCES speakers(id) ON DELETE CASCADE,
    meeting_id TEXT REFERENCES meetings(id) ON DELETE SET NULL,
    embedding BLOB NOT NULL,
    embedding_model TEXT NOT NULL,
    created_at TEXT NOT NULL);

CREATE INDEX IF NOT EXISTS idx_speaker_embeddings_speaker_id ON speaker_embeddings(speaker_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_speaker_embeddings_speaker_meeting ON speaker_embeddings(speaker_id, meeting_id);
)sql";

// "speaker-me" is the user, given to microphone-only speech; a database that already has it
// (made by hand or by an older build) keeps its own row.
constexpr std::string_view kAddMeetingPlatformAndMe = R"sql(
ALTER TABLE meetings ADD COLUMN platform TEXT;

INSERT INTO speakers (id, display_name, voiceprint, embedding_model, created_at, updated_at)
SELECT 'speaker-me', 'Me', NULL, NULL, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP
WHERE NOT EXISTS (SELECT 1 FROM speakers WHERE id = 'speaker-me');
)sql";

constexpr std::string_view kAddMeetingRecordingTimes = R"sql(
ALTER TABLE meetings ADD COLUMN started_at TEXT;
ALTER TABLE meetings ADD COLUMN ended_at TEXT;
)sql";

// Single-row tables: the CHECK refuses any second account row.
constexpr std::string_view kAddGoogleCalendarConnection = R"sql(
CREATE TABLE IF NOT EXISTS google_calendar_connection (
    id TEXT PRIMARY KEY CHECK (id = '1'),
    google_account_email TEXT NOT NULL,
    access_token TEXT NOT NULL,
    refresh_token TEXT NOT NULL,
    token_expires_at TEXT NOT NULL,
    scope TEXT NOT NULL,
    connected_at TEXT NOT NULL);
)sql";

constexpr std::string_view kAddMicrosoftCalendarConnection = R"sql(
CREATE TABLE IF NOT EXISTS microsoft_calendar_connection (
    id TEXT PRIMARY KEY CHECK (id = '1'),
    microsoft_account_email TEXT NOT NULL,
    access_token TEXT NOT NULL,
    refresh_token TEXT NOT NULL,
    token_expires_at TEXT NOT NULL,
    scope TEXT NOT NULL,
    connected_at TEXT NOT NULL);
)sql";

// ADD COLUMN gives every existing meeting the default, "pending".
constexpr std::string_view kAddDiarizationStatus = R"sql(
ALTER TABLE meetings ADD COLUMN diarization_status TEXT NOT NULL DEFAULT 'pending';
)sql";

constexpr std::string_view kAddTranscriptionWebhookDispatch = R"sql(
ALTER TABLE meetings ADD COLUMN transcription_webhook_dispatched_at TEXT DEFAULT NULL;
)sql";

// Tags compare without case everywhere (key, meeting column, destination rule), so a rename or a
// destination rule reaches a meeting whatever case it was tagged with. ADD COLUMN accepts a
// REFERENCES clause with foreign keys on only because these columns default to NULL.
constexpr std::string_view kAddTagsEditsDestinations = R"sql(
CREATE TABLE IF NOT EXISTS tags (
    name TEXT COLLATE NOCASE PRIMARY KEY,
    created_at TEXT NOT NULL);

ALTER TABLE meetings ADD COLUMN tag TEXT COLLATE NOCASE REFERENCES tags(name) ON UPDATE CASCADE ON DELETE SET NULL;

CREATE INDEX IF NOT EXISTS idx_meetings_tag ON meetings(tag);

CREATE TABLE IF NOT EXISTS transcript_edits (
    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    line_id TEXT NOT NULL REFERENCES transcripts(id) ON DELETE CASCADE,
    text TEXT,
    speaker_id TEXT REFERENCES speakers(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL,
    PRIMARY KEY (meeting_id, line_id));

ALTER TABLE webhooks ADD COLUMN name TEXT;
ALTER TABLE webhooks ADD COLUMN send_consent INTEGER NOT NULL DEFAULT 1;
ALTER TABLE webhooks ADD COLUMN auto_tag TEXT COLLATE NOCASE REFERENCES tags(name) ON UPDATE CASCADE ON DELETE SET NULL;

CREATE UNIQUE INDEX IF NOT EXISTS idx_webhooks_auto_tag ON webhooks(auto_tag) WHERE auto_tag IS NOT NULL;

ALTER TABLE webhook_deliveries ADD COLUMN meeting_id TEXT REFERENCES meetings(id) ON DELETE SET NULL;
ALTER TABLE webhook_deliveries ADD COLUMN payload_hash TEXT;

CREATE INDEX IF NOT EXISTS idx_webhook_deliveries_meeting_id ON webhook_deliveries(meeting_id);

ALTER TABLE meetings ADD COLUMN outcome_notified_at TEXT DEFAULT NULL;
)sql";

constexpr std::string_view kAddMeetingOpenedAt = R"sql(
ALTER TABLE meetings ADD COLUMN opened_at TEXT DEFAULT NULL;
)sql";

constexpr std::string_view kAddConsentMarkersGaps = R"sql(
CREATE TABLE IF NOT EXISTS meeting_consent (
    meeting_id TEXT PRIMARY KEY REFERENCES meetings(id) ON DELETE CASCADE,
    announced_at TEXT NOT NULL,
    region TEXT NOT NULL,
    language TEXT NOT NULL,
    wording TEXT NOT NULL,
    created_at TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS meeting_markers (
    id TEXT PRIMARY KEY,
    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    t REAL NOT NULL,
    created_at TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS meeting_gaps (
    id TEXT PRIMARY KEY,
    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    t REAL NOT NULL,
    duration REAL NOT NULL,
    reason TEXT NOT NULL,
    created_at TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS meeting_typed_notes (
    id TEXT PRIMARY KEY,
    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    t REAL NOT NULL,
    text TEXT NOT NULL,
    created_at TEXT NOT NULL);

CREATE INDEX IF NOT EXISTS idx_meeting_markers_meeting_id ON meeting_markers(meeting_id);
CREATE INDEX IF NOT EXISTS idx_meeting_gaps_meeting_id ON meeting_gaps(meeting_id);
CREATE INDEX IF NOT EXISTS idx_meeting_typed_notes_meeting_id ON meeting_typed_notes(meeting_id);
)sql";

// ADD COLUMN gives every existing meeting the default, "recording": imports came later.
constexpr std::string_view kAddMeetingSource = R"sql(
ALTER TABLE meetings ADD COLUMN source TEXT NOT NULL DEFAULT 'recording';
)sql";

constexpr std::string_view kAddRetentionAndHolds = R"sql(
CREATE TABLE IF NOT EXISTS app_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL);

ALTER TABLE meetings ADD COLUMN held_at TEXT DEFAULT NULL;
)sql";

// Older consent rows read as not strict with no participants, through the defaults.
constexpr std::string_view kAddConsentParticipants = R"sql(
ALTER TABLE meeting_consent ADD COLUMN strict INTEGER NOT NULL DEFAULT 0;
ALTER TABLE meeting_consent ADD COLUMN participants TEXT NOT NULL DEFAULT '[]';
)sql";

constexpr std::string_view kAddTranscriptionFailure = R"sql(
ALTER TABLE meetings ADD COLUMN transcription_error TEXT;
ALTER TABLE meetings ADD COLUMN transcription_covered_until REAL;
)sql";

// A receipt holds counts only, never the searched name; the per-meeting rows go with their
// meeting or their receipt, while a receipt outlives the meetings it erased.
constexpr std::string_view kAddErasureReceipts = R"sql(
CREATE TABLE IF NOT EXISTS erasure_receipts (
    id TEXT PRIMARY KEY,
    applied_at TEXT NOT NULL,
    mode TEXT NOT NULL,
    sessions_acted INTEGER NOT NULL DEFAULT 0,
    lines_removed INTEGER NOT NULL DEFAULT 0,
    mentions_replaced INTEGER NOT NULL DEFAULT 0,
    outcomes_queued INTEGER NOT NULL DEFAULT 0,
    outcomes_blanked INTEGER NOT NULL DEFAULT 0,
    voice_prints_deleted INTEGER NOT NULL DEFAULT 0,
    other_records_scrubbed INTEGER NOT NULL DEFAULT 0,
    skipped_held TEXT NOT NULL DEFAULT '[]',
    complete INTEGER NOT NULL DEFAULT 0);

CREATE TABLE IF NOT EXISTS meeting_erasures (
    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    receipt_id TEXT NOT NULL REFERENCES erasure_receipts(id) ON DELETE CASCADE,
    applied_at TEXT NOT NULL,
    mode TEXT NOT NULL,
    lines_removed INTEGER NOT NULL DEFAULT 0,
    mentions_replaced INTEGER NOT NULL DEFAULT 0,
    held INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (meeting_id, receipt_id));

CREATE INDEX IF NOT EXISTS idx_meeting_erasures_meeting_id ON meeting_erasures(meeting_id);
)sql";

constexpr std::string_view kAddTranscriptConfidence = R"sql(
ALTER TABLE transcripts ADD COLUMN confidence REAL;
ALTER TABLE transcripts ADD COLUMN uncertain_word TEXT;
ALTER TABLE transcripts ADD COLUMN uncertain_start INTEGER;
ALTER TABLE transcripts ADD COLUMN uncertain_end INTEGER;
)sql";

// One watch recording never becomes two meetings; meetings without a watch id are not limited.
constexpr std::string_view kAddWatchId = R"sql(
ALTER TABLE meetings ADD COLUMN watch_id TEXT;

CREATE UNIQUE INDEX IF NOT EXISTS idx_meetings_watch_id ON meetings(watch_id) WHERE watch_id IS NOT NULL;
)sql";

constexpr std::string_view kAddCalendarEventLink = R"sql(
ALTER TABLE meetings ADD COLUMN calendar_event_id TEXT;
ALTER TABLE meetings ADD COLUMN calendar_source TEXT;
)sql";

constexpr std::string_view kAddCalendarAttendees = R"sql(
ALTER TABLE meetings ADD COLUMN calendar_attendees TEXT;
)sql";

// Serves both the lines of one meeting and the end of its last line.
constexpr std::string_view kIndexTranscriptsMeeting = R"sql(
CREATE INDEX IF NOT EXISTS idx_transcripts_meeting_id ON transcripts(meeting_id, audio_end_time);
)sql";

// Language models used to leave a template's placeholder in the title slot; such meetings get
// the name a new recording would have had, from `created_at` in the user's local time.
// - The match ignores case and surrounding white space (tabs and line ends as well as blanks: a
//   model's output often ends in a line feed); a title with other words around the placeholder
//   is the user's and stays.
// - 'auto' reads Unix seconds and Julian days as well as text times; a `created_at` that is none
//   of these would give a NULL title and fail the NOT NULL constraint, which would block every
//   later open, so such a meeting keeps its title instead.
// - SQLite has no month names and no unpadded day, hence the CASE and the CAST.
constexpr std::string_view kRepairPlaceholderTitles = R"sql(
UPDATE meetings
SET title = 'Meeting - '
    || CASE strftime('%m', created_at, 'auto', 'localtime')
           WHEN '01' THEN 'Jan' WHEN '02' THEN 'Feb' WHEN '03' THEN 'Mar'
           WHEN '04' THEN 'Apr' WHEN '05' THEN 'May' WHEN '06' THEN 'Jun'
           WHEN '07' THEN 'Jul' WHEN '08' THEN 'Aug' WHEN '09' THEN 'Sep'
           WHEN '10' THEN 'Oct' WHEN '11' THEN 'Nov' WHEN '12' THEN 'Dec'
       END
    || ' ' || CAST(strftime('%d', created_at, 'auto', 'localtime') AS INTEGER)
    || ', ' || strftime('%H:%M', created_at, 'auto', 'localtime')
WHERE lower(trim(title, ' ' || char(9, 10, 13))) IN ('<add title here>', 'add title here')
  AND julianday(created_at, 'auto') IS NOT NULL;
)sql";

// The job id is written as soon as the service returns it, so a closed program picks the result
// up later.
constexpr std::string_view kAddCloudJobs = R"sql(
CREATE TABLE IF NOT EXISTS cloud_jobs (
    meeting_id TEXT PRIMARY KEY REFERENCES meetings(id) ON DELETE CASCADE,
    job_id TEXT,
    audio_path TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL);
)sql";

// Text and speaker name are copies, so a quote stays readable once its line is gone (SET NULL).
constexpr std::string_view kAddQuotes = R"sql(
CREATE TABLE IF NOT EXISTS quotes (
    id TEXT PRIMARY KEY,
    meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    line_id TEXT REFERENCES transcripts(id) ON DELETE SET NULL,
    start_seconds REAL NOT NULL,
    end_seconds REAL NOT NULL,
    speaker_name TEXT,
    text TEXT NOT NULL,
    created_at TEXT NOT NULL);

CREATE INDEX IF NOT EXISTS idx_quotes_meeting_id ON quotes(meeting_id, start_seconds);
)sql";

// The start time of the outcome attempt a cloud job began, so that a job resumed after a restart
// fails only that attempt and never a newer write-up.
constexpr std::string_view kAddCloudJobStartedAt = R"sql(
ALTER TABLE cloud_jobs ADD COLUMN started_at TEXT;
)sql";

// The meetings whose folder an erasure could not bring fully into line with the database (a file
// it could not rewrite or rename): later erasures read those folders again. Ids only: nothing
// here says whom the erasure was for.
constexpr std::string_view kAddErasurePendingFolders = R"sql(
CREATE TABLE IF NOT EXISTS erasure_pending_folders (
    meeting_id TEXT PRIMARY KEY NOT NULL REFERENCES meetings(id) ON DELETE CASCADE
);
)sql";

// Meetings waiting for speaker separation while another meeting's runs, oldest first: the queue
// outlives a restart. Kept apart from diarization_status, whose values say who provides the
// speakers, not when.
constexpr std::string_view kAddDiarizationQueue = R"sql(
CREATE TABLE IF NOT EXISTS diarization_queue (
    meeting_id TEXT PRIMARY KEY NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
    queued_at TEXT NOT NULL
);
)sql";

// The service's job ids of deleted meetings whose removal at the service has not been confirmed:
// a deletion keeps the id here before the meeting's rows go (its cloud_jobs row goes with them),
// and later starts ask the service again, a bounded number of times. Job ids only: nothing here
// says which meeting the job was for.
constexpr std::string_view kAddCloudJobDeletions = R"sql(
CREATE TABLE IF NOT EXISTS cloud_job_deletions (
    job_id TEXT PRIMARY KEY NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
);
)sql";

// How many folders of a request's meetings had to stay on disk (a held meeting needs them), so a
// receipt says what was left.
constexpr std::string_view kAddErasureFoldersLeft = R"sql(
ALTER TABLE erasure_receipts ADD COLUMN folders_left INTEGER NOT NULL DEFAULT 0;
)sql";

// Tags naming an erased person that a held meeting keeps, and the send rules that ended with the
// tags an erasure deleted.
constexpr std::string_view kAddErasureTagCounts = R"sql(
ALTER TABLE erasure_receipts ADD COLUMN tags_kept INTEGER NOT NULL DEFAULT 0;
ALTER TABLE erasure_receipts ADD COLUMN rules_ended INTEGER NOT NULL DEFAULT 0;
)sql";

// Where the places of a meeting beside its folder (its held and per-source audio, named after the
// folder) still lie when an erasure gave the folder a new name and had not moved them yet: the
// folder's path before the erasure, kept only until the places follow it. `folder_done`: the
// folder itself needs nothing more, so the mark goes once the places have moved.
constexpr std::string_view kAddErasurePendingPlaces = R"sql(
ALTER TABLE erasure_pending_folders ADD COLUMN places_from TEXT;
ALTER TABLE erasure_pending_folders ADD COLUMN folder_done INTEGER NOT NULL DEFAULT 0;
)sql";

// Whether the pages' own copies of the request's meetings were left because the window did not
// answer in time, so a receipt says why it is not finished.
constexpr std::string_view kAddErasurePagesLeft = R"sql(
ALTER TABLE erasure_receipts ADD COLUMN pages_left INTEGER NOT NULL DEFAULT 0;
)sql";

// A request the end of the program cut off before its follow-up ended: no later answer (the pages'
// to a question asked again at a later start) makes it finished.
constexpr std::string_view kAddErasureCutOff = R"sql(
ALTER TABLE erasure_receipts ADD COLUMN cut_off INTEGER NOT NULL DEFAULT 0;
)sql";

// The words of every line, by the three-character pieces of its text, for the search: a pattern
// with a leading "%" can use no ordinary index, so without this the search reads every line. The
// index holds no text of its own (it reads `transcripts` by row id) and is kept by the same writes
// as the lines, so it is whole at every commit; building it for a library that already holds lines
// happens in this migration's own transaction, so a start cut off midway builds it again next
// time. What stays true: each line's current text is in the index under its row id (the search
// checks every line the index offers against its text, so a piece left over from an old text only
// costs a check), and a deletion names the text the line had, which the triggers take from the row.
constexpr std::string_view kAddTranscriptsText = R"sql(
CREATE VIRTUAL TABLE transcripts_text USING fts5(transcript, content='transcripts', content_rowid='rowid', tokenize='trigram');
CREATE TRIGGER transcripts_text_insert AFTER INSERT ON transcripts BEGIN
  INSERT INTO transcripts_text (rowid, transcript) VALUES (new.rowid, new.transcript);
END;
CREATE TRIGGER transcripts_text_delete AFTER DELETE ON transcripts BEGIN
  INSERT INTO transcripts_text (transcripts_text, rowid, transcript) VALUES ('delete', old.rowid, old.transcript);
END;
CREATE TRIGGER transcripts_text_update AFTER UPDATE OF transcript ON transcripts BEGIN
  INSERT INTO transcripts_text (transcripts_text, rowid, transcript) VALUES ('delete', old.rowid, old.transcript);
  INSERT INTO transcripts_text (rowid, transcript) VALUES (new.rowid, new.transcript);
END;
INSERT INTO transcripts_text (transcripts_text) VALUES ('rebuild');
)sql";

// A meeting whose rows are gone while its files may still be on disk: its folder, and the places
// beside it named after that folder (its held and per-source audio). Written by the deletion of the
// meeting's row itself, in the transaction that deletes it, whichever path deletes it; the mark
// goes once those files are gone, and a start or a later removal finishes what a kill or a failure
// left. A new table and a trigger of its own: nothing an older or damaged library holds is changed.
constexpr std::string_view kAddMeetingRemovals = R"sql(
CREATE TABLE IF NOT EXISTS meeting_removals (
    meeting_id TEXT PRIMARY KEY NOT NULL,
    folder_path TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS meeting_removal_mark AFTER DELETE ON meetings
WHEN OLD.folder_path IS NOT NULL AND OLD.folder_path != ''
BEGIN
    INSERT OR REPLACE INTO meeting_removals (meeting_id, folder_path) VALUES (OLD.id, OLD.folder_path);
END;
)sql";

// A mark that changes with every write of what the search of the lines knows of a meeting (its
// id, title, creation time, start and tag) and with every meeting added or removed, whichever
// connection, program or path writes: the search keeps its view of the meetings while the mark
// is the one it was read under (home/meetings_seen.h). A random mark, not a count, so that a
// library copied back or put in another's place never shows a mark a kept view was read under
// unless its meetings are those it was. Compared as bytes: a tag changed only in case is a change.
constexpr std::string_view kAddMeetingsMark = R"sql(
CREATE TABLE meetings_mark (
    one INTEGER PRIMARY KEY CHECK (one = 1),
    mark BLOB NOT NULL
);
INSERT INTO meetings_mark (one, mark) VALUES (1, randomblob(16));
CREATE TRIGGER meetings_mark_insert AFTER INSERT ON meetings BEGIN
  UPDATE meetings_mark SET mark = randomblob(16);
END;
CREATE TRIGGER meetings_mark_delete AFTER DELETE ON meetings BEGIN
  UPDATE meetings_mark SET mark = randomblob(16);
END;
CREATE TRIGGER meetings_mark_update AFTER UPDATE OF id, title, created_at, started_at, tag ON meetings
WHEN CAST(old.id AS BLOB) IS NOT CAST(new.id AS BLOB) OR CAST(old.title AS BLOB) IS NOT CAST(new.title AS BLOB)
  OR CAST(old.created_at AS BLOB) IS NOT CAST(new.created_at AS BLOB) OR CAST(old.started_at AS BLOB) IS NOT CAST(new.started_at AS BLOB)
  OR CAST(old.tag AS BLOB) IS NOT CAST(new.tag AS BLOB)
BEGIN
  UPDATE meetings_mark SET mark = randomblob(16);
END;
)sql";

// The recording a meeting was saved from (RecordingPlaces::recording, also in its folder's
// "metadata.json"): a folder's pieces are a meeting's own only when they are of that recording, so
// that a later recording whose folder takes the same name is never finished, nor taken, as this
// meeting's audio. None for a meeting saved before it was kept, or not from a recording.
constexpr std::string_view kAddMeetingRecording = R"sql(
ALTER TABLE meetings ADD COLUMN recording_id TEXT DEFAULT NULL;
)sql";

// The removal's mark keeps the recording the deleted meeting was saved from: what lies at its folder's
// name when the removal runs is removed only when its pieces are that recording's (another
// recording's folder may have taken the name since). The trigger is made again to write it.
constexpr std::string_view kAddMeetingRemovalRecording = R"sql(
ALTER TABLE meeting_removals ADD COLUMN recording_id TEXT DEFAULT NULL;
DROP TRIGGER IF EXISTS meeting_removal_mark;
CREATE TRIGGER meeting_removal_mark AFTER DELETE ON meetings
WHEN OLD.folder_path IS NOT NULL AND OLD.folder_path != ''
BEGIN
    INSERT OR REPLACE INTO meeting_removals (meeting_id, folder_path, recording_id) VALUES (OLD.id, OLD.folder_path, OLD.recording_id);
END;
)sql";

constexpr Migration kMigrations[] = {
    {20250916100000, "initial schema", kInitialSchema},
    {20250920155811, "add openrouter api key", kAddOpenRouterApiKey},
    {20251006000000, "add audio sync fields", kAddAudioSyncFields},
    {20251010153942, "add ollama endpoint", kAddOllamaEndpoint},
    {20251101000000, "add summary backup", kAddSummaryBackup},
    {20251105120000, "add custom openai config", kAddCustomOpenAiConfig},
    {20251110000000, "keep version sequence", kKeepVersion},
    {20251110000001, "add speaker field", kAddSpeakerField},
    {20251223000000, "add meeting notes", kAddMeetingNotes},
    {20251229000000, "add gemini api key", kAddGeminiApiKey},
    {20260709000000, "add dictionary", kAddDictionary},
    {20260710000000, "add dictionary misheard", kAddDictionaryMisheard},
    {20260714000000, "add dictations", kAddDictations},
    {20260715000000, "add webhooks", kAddWebhooks},
    {20260715120000, "add local api settings", kAddLocalApiSettings},
    {20260717130000, "add speakers", kAddSpeakers},
    {20260719000000, "add speaker embeddings", kAddSpeakerEmbeddings},
    {20260720000000, "add meeting platform and me speaker", kAddMeetingPlatformAndMe},
    {20260724000000, "add meeting recording times", kAddMeetingRecordingTimes},
    {20260724000001, "add google calendar connection", kAddGoogleCalendarConnection},
    {20260724000002, "add microsoft calendar connection", kAddMicrosoftCalendarConnection},
    {20260804000000, "add diarization status", kAddDiarizationStatus},
    {20260804000001, "add transcription webhook dispatch tracking", kAddTranscriptionWebhookDispatch},
    {20260929000000, "add tags edits outcome destinations", kAddTagsEditsDestinations},
    {20260929010000, "add meeting opened at", kAddMeetingOpenedAt},
    {20260929020000, "add consent markers gaps", kAddConsentMarkersGaps},
    {20260929030000, "add meeting source", kAddMeetingSource},
    {20260929040000, "add retention and holds", kAddRetentionAndHolds},
    {20260930010000, "add consent participants", kAddConsentParticipants},
    {20260930090000, "add transcription failure", kAddTranscriptionFailure},
    {20260930100000, "add erasure receipts", kAddErasureReceipts},
    {20260930110000, "add transcript confidence", kAddTranscriptConfidence},
    {20260930120000, "add watch id", kAddWatchId},
    {20261001010000, "add calendar event link", kAddCalendarEventLink},
    {20261001020000, "add calendar attendees", kAddCalendarAttendees},
    {20261001030000, "index transcripts meeting", kIndexTranscriptsMeeting},
    {20261001040000, "repair placeholder titles", kRepairPlaceholderTitles},
    {20261002100000, "add cloud jobs", kAddCloudJobs},
    {20261003000000, "add quotes", kAddQuotes},
    {20261217200000, "add cloud job start time", kAddCloudJobStartedAt},
    {20261218000000, "add erasure pending folders", kAddErasurePendingFolders},
    {20261219000000, "add diarization queue", kAddDiarizationQueue},
    {20261227880000, "add cloud job deletions", kAddCloudJobDeletions},
    {20261227880001, "add erasure folders left", kAddErasureFoldersLeft},
    {20261228980000, "add erasure tag counts", kAddErasureTagCounts},
    {20261229100000, "add erasure pending places", kAddErasurePendingPlaces},
    {20261229200000, "add erasure pages left", kAddErasurePagesLeft},
    {20261229300000, "add erasure cut off", kAddErasureCutOff},
    {20261229400000, "add transcripts text index", kAddTranscriptsText},
    {20261229500000, "add meeting removals", kAddMeetingRemovals},
    {20261229600000, "add meetings mark", kAddMeetingsMark},
    {20261229700000, "add meeting recording", kAddMeetingRecording},
    {20261229800000, "add meeting removal recording", kAddMeetingRemovalRecording},
};

constexpr bool strictly_ascending() {
  for (std::size_t i = 1; i < std::size(kMigrations); ++i) {
    if (kMigrations[i - 1].version >= kMigrations[i].version) return false;
  }
  return true;
}

// The runner applies them in list order; a version typed out of order would apply out of order.
static_assert(strictly_ascending());

}  // namespace

std::span<const Migration> migrations() { return kMigrations; }

}  // namespace brisel_core::database
