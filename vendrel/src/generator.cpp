#include "generator.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "llama.h"

namespace vendrel {
namespace {

// Freeing the chain also frees the samplers added to it, so they need no owner of their own.
struct SamplerDeleter {
  void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};
using Sampler = std::unique_ptr<llama_sampler, SamplerDeleter>;

// The request's settings in the usual order: penalties on the raw logits, then the cut-offs, then
// the temperature and the draw. A temperature of zero or less picks the likeliest token.
Sampler sampler_for(const GenerateRequest& request, const llama_vocab* vocab) {
  auto params = llama_sampler_chain_default_params();
  params.no_perf = false;
  Sampler chain(llama_sampler_chain_init(params));
  const std::int32_t last_n = request.penalty_last_n.value_or(0);
  const float repeat = request.repeat_penalty.value_or(1.0f);
  const float frequency = request.frequency_penalty.value_or(0.0f);
  const float presence = request.presence_penalty.value_or(0.0f);
  // Without a `penalty_last_n` the window is 0 and no penalty applies, even if the request sets
  // `repeat_penalty`.
  if (last_n != 0 && (repeat != 1.0f || frequency != 0.0f || presence != 0.0f)) {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_penalties(llama_vocab_n_tokens(vocab), last_n, repeat, frequency, presence));
  }
  const float temperature = request.temperature.value_or(0.8f);
  // The chain must end in a sampler that picks a token: greedy here, the random draw below. The
  // cut-offs are left out because they never remove the likeliest token.
  if (temperature <= 0.0f) {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
    return chain;
  }
  if (request.top_k.value_or(40) > 0) llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(request.top_k.value_or(40)));
  // At 1 or above there is nothing to cut. The second argument below keeps at least one candidate.
  if (const float top_p = request.top_p.value_or(0.95f); top_p > 0.0f && top_p < 1.0f) {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(top_p, 1));
  }
  llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(temperature));
  // llama.cpp takes this seed value as a request for a random one, so equal requests may give
  // different texts.
  llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
  return chain;
}

// A negative result is the size needed: a 200-byte piece returns -200, and the second call gets
// exactly 200 bytes. The final `true` renders special tokens as text too.
std::string piece_of(const llama_vocab* vocab, llama_token token) {
  char small[128];
  const int n = llama_token_to_piece(vocab, token, small, sizeof small, 0, true);
  if (n >= 0) return std::string(small, static_cast<std::size_t>(n));
  std::string large(static_cast<std::size_t>(-n), '\0');
  const int m = llama_token_to_piece(vocab, token, large.data(), static_cast<int32_t>(large.size()), 0, true);
  large.resize(static_cast<std::size_t>(std::max(m, 0)));
  return large;
}

// Where the first stop text begins in `text`, looking only at what the last piece (which began at
// `from`) can have completed.
std::size_t stop_position(const std::string& text, std::size_t from, const std::vector<std::string>& stops) {
  std::size_t found = std::string::npos;
  for (const auto& stop : stops) {
    // With `from` at 10 and a stop of 4 characters the search starts at 7, the first place where a
    // match would reach a new character. Anything earlier was searched after the previous piece.
    const std::size_t start = from >= stop.size() ? from - stop.size() + 1 : 0;
    const std::size_t at = text.find(stop, start);
    // npos is the largest value, so a stop that isn't found never replaces one that is.
    if (at < found) found = at;
  }
  return found;
}

// How many CPUs this process may run on: its affinity, as taskset or a cgroup's cpuset narrow it,
// not the machine's count. 0 when the system does not say.
int usable_cpus() {
  for (int size = CPU_SETSIZE; size <= (1 << 16); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (!set) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    const bool read = ::sched_getaffinity(0, bytes, set) == 0;
    const int error = errno;
    const int count = read ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (read) return count;
    // Only a set too small for the kernel's is worth another try.
    if (error != EINVAL) return 0;
  }
  return 0;
}

// ggml's threads meet at a barrier after every step of the graph, waiting there busily. With more
// threads than CPUs one of them is always off a CPU, every step waits for the scheduler to bring
// it back, and decoding falls to a small share of its speed (4 threads on 3 CPUs: a tenth). So no
// more threads than CPUs, and never more than the library's own default (the speed it is tuned
// for); the default when the CPUs are unknown.
int threads_for(int cpus) {
  const int library_default = std::max(1, static_cast<int>(llama_context_default_params().n_threads));
  if (cpus <= 0) return library_default;
  return std::min(cpus, library_default);
}

}  // namespace

Generator::Generator() = default;

Generator::~Generator() { unload(); }

// The context goes first because it uses the model. Nulling both pointers makes repeated calls
// harmless, such as the destructor's after an explicit unload, and clearing the path makes the
// next request naming the same file load it again.
void Generator::unload() {
  if (context_) llama_free(context_);
  if (model_) llama_model_free(model_);
  context_ = nullptr;
  model_ = nullptr;
  model_path_.clear();
  context_size_ = 0;
}

std::expected<void, std::string> Generator::prepare(const GenerateRequest& request) {
  if (request.model_path && *request.model_path != model_path_) {
    unload();
    auto params = llama_model_default_params();
    model_ = llama_model_load_from_file(request.model_path->c_str(), params);
    if (!model_) return std::unexpected("Failed to load model: " + *request.model_path);
    model_path_ = *request.model_path;
  }
  if (!model_) return std::unexpected(std::string("No model loaded and the request names none"));

  std::uint32_t wanted = request.context_size.value_or(0);
  if (wanted == 0) wanted = static_cast<std::uint32_t>(std::max(llama_model_n_ctx_train(model_), 0));
  if (context_ && wanted == context_size_) return {};
  if (context_) llama_free(context_);
  auto params = llama_context_default_params();
  params.n_ctx = wanted;
  params.no_perf = false;
  const int cpus = usable_cpus();
  params.n_threads = params.n_threads_batch = threads_for(cpus);
  context_ = llama_init_from_model(model_, params);
  if (!context_) return std::unexpected("Failed to create a context of " + std::to_string(wanted) + " tokens");
  // Read back from the context, so that what is said is what runs.
  std::fprintf(stderr, "vendrel: %d threads, %d for a batch, on %d usable CPUs\n", static_cast<int>(llama_n_threads(context_)),
               static_cast<int>(llama_n_threads_batch(context_)), cpus);
  context_size_ = wanted;
  return {};
}

std::expected<std::string, std::string> Generator::generate(const GenerateRequest& request) {
  if (auto ready = prepare(request); !ready) return std::unexpected(ready.error());
  const llama_vocab* vocab = llama_model_get_vocab(model_);

  const auto& prompt = request.prompt;
  // With no room for output, llama_tokenize returns the negated count: -12 for 12 tokens. The
  // second call then fills a vector of that size.
  const int counted = -llama_tokenize(vocab, prompt.data(), static_cast<int32_t>(prompt.size()), nullptr, 0, true, true);
  std::vector<llama_token> tokens(static_cast<std::size_t>(std::max(counted, 0)));
  if (llama_tokenize(vocab, prompt.data(), static_cast<int32_t>(prompt.size()), tokens.data(), static_cast<int32_t>(tokens.size()), true, true) < 0) {
    return std::unexpected(std::string("Failed to tokenize the prompt"));
  }
  if (tokens.empty()) return std::unexpected(std::string("The prompt is empty"));
  const auto n_ctx = static_cast<std::int64_t>(llama_n_ctx(context_));
  const auto n_prompt = static_cast<std::int64_t>(tokens.size());
  // An exactly full context is refused as well, as at least one position must remain for
  // generating.
  if (n_prompt >= n_ctx) {
    return std::unexpected("The prompt has " + std::to_string(n_prompt) + " tokens; the context holds " + std::to_string(n_ctx));
  }
  // With a context of 4096, a prompt of 4000 and `max_tokens` 200, the budget is 96. A missing,
  // zero or negative `max_tokens` leaves all the remaining room.
  std::int64_t budget = n_ctx - n_prompt;
  if (request.max_tokens && *request.max_tokens > 0) budget = std::min<std::int64_t>(budget, *request.max_tokens);

  // A reused context still holds the last request's tokens, and the new prompt would be decoded as
  // their continuation.
  llama_memory_clear(llama_get_memory(context_), true);
  llama_perf_context_reset(context_);
  Sampler sampler = sampler_for(request, vocab);
  const auto started = std::chrono::steady_clock::now();

  const auto n_batch = static_cast<std::int64_t>(llama_n_batch(context_));
  // 5000 tokens with a batch size of 2048 go in as 2048, 2048 and 904.
  for (std::int64_t at = 0; at < n_prompt; at += n_batch) {
    const auto count = static_cast<int32_t>(std::min(n_batch, n_prompt - at));
    if (llama_decode(context_, llama_batch_get_one(tokens.data() + at, count)) != 0) {
      return std::unexpected(std::string("Failed to evaluate the prompt"));
    }
  }

  std::string text;
  std::int64_t generated = 0;
  while (generated < budget) {
    // Index -1 reads the logits of the last decoded token, so every pass needs a decode before it.
    llama_token token = llama_sampler_sample(sampler.get(), context_, -1);
    if (llama_vocab_is_eog(vocab, token)) break;
    const std::size_t from = text.size();
    text += piece_of(vocab, token);
    ++generated;
    // A stop text may span several pieces, so the search covers the joined text. The cut can
    // remove characters added by earlier tokens.
    if (const std::size_t stop = stop_position(text, from, request.stop_tokens); stop != std::string::npos) {
      text.resize(stop);
      break;
    }
    // The last token needs no decode, as nothing will be sampled after it.
    if (generated == budget) break;
    if (llama_decode(context_, llama_batch_get_one(&token, 1)) != 0) return std::unexpected(std::string("Failed to evaluate the next token"));
  }

  // The same measure as llama.cpp's example programs print, so the two can be set side by side.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The time includes evaluating the prompt, while the count covers generated tokens only.
  std::fprintf(stderr, "vendrel: decoded %lld tokens in %.2f s, speed: %.2f t/s\n", static_cast<long long>(generated), seconds,
               seconds > 0 ? static_cast<double>(generated) / seconds : 0.0);
  return text;
}

}  // namespace vendrel
