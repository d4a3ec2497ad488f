// A database holding one fully described meeting ("m1": times, tag, an outcome, lines by named,
// unnamed and no speakers with corrections, typed notes, a notes document and a consent record)
// and helpers for the bare meetings the payload and send tests add beside it.
#pragma once

#include <string>

#include "database/models/webhook.h"
#include "database/row_fixture.h"

namespace brisel_core::sharing::test {

class OutcomeFixture : public database::row_test::RowFixture {
 protected:
  void SetUp() override {
    RowFixture::SetUp();
    exec(R"sql(
      INSERT INTO tags (name, created_at) VALUES ('Ops', '2026-07-01T00:00:00+00:00');
      INSERT INTO meetings (id, title, created_at, updated_at, started_at, ended_at, tag)
        VALUES ('m1', 'Weekly café', '2026-07-20T09:58:00+00:00', '2026-07-20T09:58:00+00:00',
                '2026-07-20T10:00:00.000+00:00', '2026-07-20T10:01:01.500+00:00', 'Ops');
      INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES
        ('spk-ann', 'Ann ', '2026-07-20T11:00:00+00:00', '2026-07-20T11:00:00+00:00'), ('spk-u1', '', '2026-07-20T11:00:00+00:00', '2026-07-20T11:00:00+00:00'), ('spk-u2', '  ', '2026-07-20T11:00:00+00:00', '2026-07-20T11:00:00+00:00');
      INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, speaker_id) VALUES
        ('l1', 'm1', 'Hello', 't', 0.5, 2.0, 'spk-u1'),
        ('l2', 'm1', 'Ship it', 't', 12.0, 13.0, 'spk-ann'),
        ('l3', 'm1', 'Before the start', 't', NULL, NULL, 'spk-u2'),
        ('l4', 'm1', 'No speaker', 't', 20.0, 21.0, NULL),
        ('l5', 'm1', 'Still nobody', 't', 30.25, 31.0, NULL),
        ('l6', 'm1', 'Nobody again', 't', 40.0, 41.0, NULL);
      INSERT INTO transcript_edits (meeting_id, line_id, text, speaker_id, created_at) VALUES
        ('m1', 'l2', 'Ship it «now»', NULL, '2026-07-20T11:00:00+00:00'), ('m1', 'l4', NULL, 'spk-ann', '2026-07-20T11:00:00+00:00');
      INSERT INTO meeting_typed_notes (id, meeting_id, t, text, created_at) VALUES
        ('n1', 'm1', -1, 'After the call', '2026-07-20T11:00:00+00:00'), ('n2', 'm1', 5, 'During the call', '2026-07-20T11:00:00+00:00');
      INSERT INTO meeting_notes (meeting_id, notes_markdown, created_at, updated_at)
        VALUES ('m1', '- Bring **snacks**' || char(13, 10) || char(10) || '1. Book the room' || char(10), '2026-07-20T11:00:00+00:00', '2026-07-20T11:00:00+00:00');
      INSERT INTO meeting_consent (meeting_id, announced_at, region, language, wording, created_at, strict, participants)
        VALUES ('m1', '2026-07-20T09:59:00Z', 'EU', 'da', 'Vi optager nu', '2026-07-20T11:00:00+00:00', 1,
                '[{"name":"Åse","agreed":true},{"name":"Bo","agreed":false}]');
    )sql");
    outcome("m1", "## Summary\nWe met.\n\n## Decisions\n- Ship on Friday [00:12]\n\n## Action items\n- Ann writes the notes\n");
  }

  // A meeting with only the required columns, created 2026-07-20 10:00 UTC.
  void bare_meeting(const std::string& id) { add_meeting(id); }

  // Stores a finished outcome job whose result holds `markdown`.
  void outcome(const std::string& meeting_id, const std::string& markdown) {
    run("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES (?, 'completed', '2026-07-20T11:00:00+00:00', '2026-07-20T11:00:00+00:00', "
        "json_object('markdown', ?))",
        {meeting_id, markdown});
  }

  // A destination that is not stored (the payload reads only these three fields).
  static database::models::Webhook destination(const std::string& payload_mode, bool send_consent) {
    database::models::Webhook hook;
    hook.id = "webhook-test";
    hook.payload_mode = payload_mode;
    hook.send_consent = send_consent;
    return hook;
  }
};

}  // namespace brisel_core::sharing::test
