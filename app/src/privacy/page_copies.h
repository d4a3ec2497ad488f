// The pages' own copies of a meeting's words, in the web view's storage that only the pages can
// reach: the recovery copy of every recording's lines (kept after a good save for a day, and until
// the next start after a failed one) and small values kept per meeting (a declined speaker guess,
// the to-dos done, the summary language). A removal asks the pages through the event
// "page-copies-request" and waits, within kAnswerBound on the application's clock, for their
// answer; without a page that keeps copies (none has said so) it asks nothing.
//
// What must stay true: a question the pages did not answer in time counts as not done. Before a
// removal that refuses it; after one, the question stays asked (with the person's name, held in
// memory only: a stored copy would itself name her) and goes to the pages again each time they
// say they are ready, until they answer. And while a removal is under way no meeting is saved, so
// nothing the pages save can slip in behind the removal's look at the library.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/command.h"
#include "ipc/command_table.h"
#include "privacy/notices.h"
#include "shell/app_handle.h"

namespace app_lib::privacy::page_copies {

inline constexpr std::chrono::seconds kAnswerBound{20};
// In the data folder: the forgets the pages have not answered yet.
inline constexpr std::string_view kAskedFile = "page_copies_asked.json";

// The erasure's refusal while a recording's copy could not be saved: the run could not see it.
inline constexpr std::string_view kUnsavedCopy =
    "A recording is waiting to be saved, and the removal would miss it. Save it again or discard it on the Privacy page, then remove the person.";
// A removal's refusal when the pages did not say in time whether they keep a recording unsaved.
inline constexpr std::string_view kPagesDidNotAnswer = "Brisel's window did not answer in time, so nothing was removed. Try again.";
// A save refused while a removal is under way: the page keeps its copy and saves it once the
// removal has answered ("removals-answered").
inline constexpr std::string_view kSaveAfterRemoval = "A removal is under way: the recording is kept and saved once it has ended.";

// Before an erasure or delete-everything: the pages save every copy of a recording that is not
// saved yet, as the next start would, so that the run sees its meeting. Fails with kUnsavedCopy
// when one could not be saved, kPagesDidNotAnswer when the pages did not answer in time.
std::expected<void, std::string> save_unsaved(shell::AppHandle& app);
// What a removal asks before it starts: `refuse` (what is under way now), then save_unsaved. The
// refusal to answer, or none.
std::optional<std::string> ready_to_remove(shell::AppHandle& app, const std::function<std::optional<std::string>()>& refuse);

// After a removal: the pages drop the copies and per-meeting values of the meetings acted on (by
// id, and copies by the meeting folders they name), and every one that names the person; after
// delete-everything, every copy and the values of every meeting deleted.
struct Forget {
  std::vector<std::string> meeting_ids{};
  std::vector<std::string> folders{};
  std::optional<std::string> name{};  // the person's name as typed; none for a delete
  bool everything = false;
  // The erasure receipt the answer finishes, and whether the request is complete once it comes.
  std::string receipt_id{};
  bool complete_when_answered = false;
  // Asked again at a later start. Only the meetings' ids were kept (the name and the folders may
  // name the person), so besides those meetings' values the pages drop every copy that is not the
  // only one of a recording and every value that may hold a person's name.
  bool reopened = false;
  // The hold_forget() of the removal this forget follows: asked now, it is no longer held.
  std::string held{};
};
// Answered: the pages dropped what they were told to (or keep no copies). Left: they did not
// answer in time, and the question stays asked until they do, also at later starts (kAskedFile in
// the data folder keeps it, without the name or the folders). From before the pages are asked
// until they answer, the erasure's receipt (`receipt_id`) counts their copies as left.
enum class Forgotten { Answered, Left };
Forgotten forget(shell::AppHandle& app, Forget what);

// A forget asked now and waited for later: a removal asks it the moment the meetings' rows are
// gone, so that the pages hear of it at once (the sidebar reads its list again then), and waits
// for their answer (within kAnswerBound of the ask) once the rest of its work is done. One never
// waited for is waited for at its end. wait() after a first wait answers Answered.
class ForgetAsked {
 public:
  ForgetAsked(ForgetAsked&&) noexcept;
  ForgetAsked& operator=(ForgetAsked&&) = delete;
  ~ForgetAsked();
  Forgotten wait();

 private:
  friend ForgetAsked ask_forget(shell::AppHandle& app, Forget what);
  ForgetAsked();
  struct Question;
  std::unique_ptr<Question> question_;
};
ForgetAsked ask_forget(shell::AppHandle& app, Forget what);

// From before a removal starts (once ready_to_remove let it) until its forget is asked: in the
// asked file as a forget of no meeting in particular (as asked again at a later start: every
// saved copy and every value that may name someone; with `everything`, every copy), so that the
// program's end at any moment of the run or its follow-up leaves the pages asked at the next
// start. Answers its id for Forget::held, empty when no page keeps copies. A removal that ends
// without asking its forget (refused, or stopped before it removed anything) lets it go. The
// meetings it is about (their ids name nobody) are asked by id too.
std::string hold_forget(shell::AppHandle& app, bool everything, std::vector<std::string> meeting_ids = {});
void let_go(shell::AppHandle& app, const std::string& held);

// The mark of an erasure ("erasure") or delete-everything ("wipe") about to run (notices::RunMark),
// or none when it could not be stored: then nothing is removed, the request is answered so, and
// the forget held for it (`held`) is let go.
std::shared_ptr<notices::RunMark> mark_run(shell::AppHandle& app, std::shared_ptr<brisel_core::database::Pool> pool, std::string_view run,
                                           const std::string& held, ipc::Responder& answer);

// A save of a meeting from the pages (a stopped recording, or a copy kept for the next start),
// held while it writes: none while a removal holds, waits for or is still to answer its lock,
// and while one is held no removal starts (saving_now, asked by the removals under their lock).
class SaveClaim {
 public:
  SaveClaim(SaveClaim&& other) noexcept;
  SaveClaim& operator=(SaveClaim&&) = delete;
  ~SaveClaim();

 private:
  friend std::expected<SaveClaim, std::string> claim_save();
  SaveClaim() = default;
  bool held_ = false;
};
// Fails with kSaveAfterRemoval.
std::expected<SaveClaim, std::string> claim_save();
bool saving_now();

// Called by a removal once it has answered: when no other removal is under way (now, or once the
// last one has answered), the pages hear "removals-answered" and save what was refused meanwhile.
void tell_when_removals_end(shell::AppHandle& app);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::privacy::page_copies
