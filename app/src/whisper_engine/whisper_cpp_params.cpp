/*
 * Starts from the library's defaults and overwrites the fields the engine decides, so the others
 * keep whisper.cpp's values.
 */
#include "whisper_engine/whisper_cpp_params.h"

namespace app_lib::whisper_engine::whisper_engine {

whisper_full_params to_whisper_full_params(const RecognitionSettings& s) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  p.strategy = WHISPER_SAMPLING_BEAM_SEARCH;
  p.beam_search.beam_size = s.beam_size;
  p.beam_search.patience = s.patience;
  p.n_threads = s.n_threads;
  // A null language makes whisper.cpp detect it. The pointer belongs to the settings' string, not
  // to the record.
  p.language = s.language ? s.language->c_str() : nullptr;
  p.translate = s.translate;
  // An empty prompt is passed as none.
  p.initial_prompt = s.initial_prompt && !s.initial_prompt->empty() ? s.initial_prompt->c_str() : nullptr;
  p.no_timestamps = true;
  p.single_segment = false;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.token_timestamps = true;
  p.max_len = 200;
  p.suppress_blank = true;
  p.suppress_nst = true;
  p.temperature = s.temperature;
  p.max_initial_ts = 1.0f;
  p.entropy_thold = 2.4f;
  p.logprob_thold = -1.0f;
  p.no_speech_thold = 0.55f;
  // The record holds only a raw pointer to the flag; the settings' shared_ptr has to keep it alive
  // during the recognition. Without a flag no callback is set.
  if (s.abort_flag) {
    p.abort_callback = &abort_requested;
    p.abort_callback_user_data = s.abort_flag.get();
  }
  return p;
}

whisper_context_params to_whisper_context_params(const ContextSettings& s) {
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = s.use_gpu;
  p.flash_attn = s.flash_attn;
  p.gpu_device = s.gpu_device;
  p.dtw_token_timestamps = false;
  p.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  return p;
}

}  // namespace app_lib::whisper_engine::whisper_engine
