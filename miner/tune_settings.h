// Parameters of the per-device benchmark that picks the kernel profile. The defaults are what the
// program uses; tests shrink them because the CPU stand-in of a GPU needs many seconds for the
// full-size benchmark launches. A plain value record: copy it freely, fix it before the miner starts.
#pragma once

#include <cstdint>
#include <optional>

namespace tavo {

struct TuneSettings {
  // One benchmark launch covers granularity x this many indices (4096 blocks of the profile).
  std::uint32_t bench_blocks = 4096;
  // Timed launches go on until at least this much monotonic time has passed.
  double bench_seconds = 0.6;
  // Untimed launches before the first profile is timed, so that the card's clocks have ramped up
  // for every profile alike, not only for the later ones.
  double warmup_seconds = 0.3;
  // Each timed launch holds at least this much work at the rate the warm-up showed, so that a
  // launch's fixed cost stays below 1 % for every profile: mining pays it once per 0.1 s batch,
  // with two batches in flight, and the tune must not favour the profiles with the most work per
  // launch for a cost mining never pays.
  double min_launch_seconds = 0.02;
  // Profiles that are tried, bit p for profile p; the others are passed over as if inexact.
  std::uint32_t profile_mask = 0x3F;
  // Whether every form of an exact profile is timed, or only the first exact one, which then
  // stands for all. Unset: as the device's kernel table says. Either way every form is proved,
  // and an inexact form is never timed or mined.
  std::optional<bool> time_every_form;
};

// When a mining batch counts as lost: a card that hangs never completes it, and the worker must
// say so instead of waiting for good. Generous, so that a busy or throttling card never trips it.
struct WatchdogSettings {
  double factor = 10.0;          // times the batch's expected duration at the tuned rate
  double floor_seconds = 5.0;    // and never less than this
};

}  // namespace tavo
