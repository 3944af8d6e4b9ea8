// Preloaded into the bench host (LD_PRELOAD) to measure how long its main
// loop stops: a 5 ms timer on the default main context, and every gap
// between two of its ticks longer than 20 ms written to the file named by
// TESSARY_LOOP_WATCH as "<end, ms since the epoch> <gap, ms>". Uses GLib
// only; no part of the host.
#include <glib.h>

#include <cstdio>
#include <cstdlib>

namespace {

FILE* g_out = nullptr;
gint64 g_last_tick = 0;  // monotonic microseconds

gboolean tick(gpointer) {
  const gint64 now = g_get_monotonic_time();
  const gint64 gap_ms = (now - g_last_tick) / 1000;
  if (g_last_tick != 0 && gap_ms > 20) {
    std::fprintf(g_out, "%lld %lld\n", static_cast<long long>(g_get_real_time() / 1000),
                 static_cast<long long>(gap_ms));
    std::fflush(g_out);
  }
  g_last_tick = now;
  return G_SOURCE_CONTINUE;
}

__attribute__((constructor)) void start_watch() {
  const char* path = std::getenv("TESSARY_LOOP_WATCH");
  // Not passed on: the web engine's own processes start from this environment.
  unsetenv("LD_PRELOAD");
  if (!path) return;
  g_out = std::fopen(path, "w");
  unsetenv("TESSARY_LOOP_WATCH");
  if (!g_out) return;
  g_timeout_add(5, tick, nullptr);
}

}  // namespace
