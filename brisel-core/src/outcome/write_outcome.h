// Writing a meeting's outcome on request: the pages after a recording is transcribed or when the
// user asks again, the start-up resumption and the erasure of a person's mentions all come here.
// It decides between five things, in this order: nothing (Brisel Cloud wrote the outcome moments
// ago), nothing (a cloud job of the meeting is at work and will write it), a rewrite through the
// service from the kept transcript, a cloud job from the recording, or the local pipeline. It
// answers as soon as the work has started; the pages follow the events and the attempt record.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/pool.h"
#include "outcome/env.h"
#include "outcome/run_control.h"
#include "sync/clock.h"

namespace brisel_core::outcome {

// Blocks on the database (never on a model or the service); run it on a worker. The summary
// language is handed on unchanged. Answers "The outcome was written by Brisel Cloud", "Brisel Cloud
// is writing the outcome", "Brisel Cloud is writing the outcome again" or "Brisel Cloud is
// transcribing and writing the outcome" with the meeting id, or the local run's answer; or an
// error text, with nothing started. `clock` tells how old a stored cloud outcome is (null: the
// system clock).
std::expected<ProcessTranscriptResponse, std::string> write_outcome(const OutcomeEnv& env, const std::shared_ptr<database::Pool>& pool,
                                                                    std::string_view meeting_id,
                                                                    const std::optional<std::string>& summary_language,
                                                                    const sync::Clock* clock = nullptr);

}  // namespace brisel_core::outcome
