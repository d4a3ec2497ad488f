// Work that writes into a meeting when it ends (a re-transcription, a transcription of the rest of
// a recording, a cloud job) and the erasure or deletion of that meeting. Each such work holds a
// claim while it runs; an erasure stops every claim on the meeting and waits for the work to end
// before it changes the meeting, and a claim it stopped may never write into the meeting again.
// A write-back holds the meeting's write lock while it checks its claim and writes, so an erasure
// sees either all of that write-back or none of it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sync/cancel_token.h"
#include "sync/clock.h"

namespace brisel_core::sync::meeting_work {

// What a stopped work answers when the meeting is still there. A work whose meeting was deleted
// ends without a word.
inline constexpr std::string_view kStoppedByErasure = "This session was changed by an erasure while the work ran. Nothing new was saved.";

class Claim {
 public:
  // Registers work on the meeting. `stop` (may be empty) asks the work to end early; it is
  // called at most once, by the erasure, on the erasure's thread.
  explicit Claim(std::string meeting_id, std::function<void()> stop = {});
  Claim(Claim&& other) noexcept;
  Claim& operator=(Claim&&) = delete;
  Claim(const Claim&) = delete;
  ~Claim();

  const std::string& meeting_id() const;
  // Cancelled once an erasure stopped this work; the work's waits may watch it.
  const std::shared_ptr<CancelToken>& token() const;
  // Whether an erasure of the meeting stopped this work.
  bool stopped() const;
  // Whether it was stopped because the meeting is being deleted: such work ends without a word
  // (no failure stored or told), since nobody waits for it.
  bool deleting() const;

  struct Entry;  // the registry's record of the claim

 private:
  std::shared_ptr<Entry> entry_;
};

// Held by a write-back for as long as it writes into the meeting. False when `token` was
// cancelled (the work was stopped or cancelled): then nothing may be written.
class Write {
 public:
  Write(std::string_view meeting_id, const CancelToken* token);
  explicit Write(const Claim& claim) : Write(claim.meeting_id(), claim.token().get()) {}
  explicit operator bool() const { return allowed_; }

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  bool allowed_ = true;
};

// What `stop_all` found.
enum class Stopped {
  Nothing,       // no work held a claim on the meeting
  Ended,         // every claim it stopped has ended
  StillRunning,  // some stopped work still held its claim when the limit passed (its writes are refused)
};

// Stops every claim on the meeting (from now on their writes are refused) and waits until all of
// them have ended or `limit` has passed on `clock`, which it then logs. `deleting`: the meeting is
// about to be deleted.
Stopped stop_all(std::string_view meeting_id, Clock& clock, Duration limit, bool deleting = false);

// Whether any work holds a claim on the meeting now.
bool has_claim(std::string_view meeting_id);
// Whether work on the meeting was stopped and has not ended yet (an erasure waits for it).
bool has_stopped_claim(std::string_view meeting_id);

}  // namespace brisel_core::sync::meeting_work
