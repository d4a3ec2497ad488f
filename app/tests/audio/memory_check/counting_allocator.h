// What a memory check counts: every allocation of the program (the global allocation functions
// are replaced here, so include this in the one source file of a check program, and in no other),
// the highest point reached during a piece of work, and the hour of audio the checks decode.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <vector>

namespace memory_check {

inline std::atomic<std::int64_t> g_live{0};
inline std::atomic<std::int64_t> g_peak{0};

inline void* counted(std::size_t size, std::size_t alignment) {
  void* p = alignment > alignof(std::max_align_t) ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                                                  : std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) + static_cast<std::int64_t>(malloc_usable_size(p));
  for (auto peak = g_peak.load(); now > peak && !g_peak.compare_exchange_weak(peak, now);) {
  }
  return p;
}

inline void release(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

// The highest number of bytes held above what was held when `work` began.
template <typename Work>
std::int64_t peak_during(Work&& work) {
  const auto before = g_live.load();
  g_peak.store(before);
  work();
  return g_peak.load() - before;
}

inline constexpr std::uint32_t kRate = 48000;
inline constexpr std::uint64_t kFrames = std::uint64_t{kRate} * 3600;

// One hour of a 440 Hz tone at 48 kHz, mono 16-bit PCM.
inline std::filesystem::path hour_of_tone(const std::filesystem::path& folder) {
  const auto path = folder / "hour.wav";
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(kFrames * 2);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  std::vector<std::int16_t> second(kRate);
  for (std::uint32_t i = 0; i < kRate; ++i) second[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / kRate));
  for (int s = 0; s < 3600; ++s) out.write(reinterpret_cast<const char*>(second.data()), kRate * 2);
  return path;
}

}  // namespace memory_check

void* operator new(std::size_t size) { return memory_check::counted(size, 0); }
void* operator new[](std::size_t size) { return memory_check::counted(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return memory_check::counted(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return memory_check::counted(size, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { memory_check::release(p); }
void operator delete[](void* p) noexcept { memory_check::release(p); }
void operator delete(void* p, std::size_t) noexcept { memory_check::release(p); }
void operator delete[](void* p, std::size_t) noexcept { memory_check::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { memory_check::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { memory_check::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { memory_check::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { memory_check::release(p); }
