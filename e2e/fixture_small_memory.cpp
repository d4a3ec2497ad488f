// Preloaded into a test's brisel so that it sees a machine of 8 GiB, whatever this one has: the
// on-device writer it recommends follows the memory, and the models tests need the smaller one.
// Only the physical page count changes; every other question goes to the C library.
#include <dlfcn.h>
#include <unistd.h>

extern "C" long sysconf(int name) {
  using Real = long (*)(int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sysconf"));
  if (name == _SC_PHYS_PAGES) {
    const long page = real(_SC_PAGESIZE);
    return page > 0 ? (8L << 30) / page : real(name);
  }
  return real(name);
}
