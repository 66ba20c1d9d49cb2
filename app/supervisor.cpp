#include "app/supervisor.h"

namespace tavo {

LoopResult supervise(const std::atomic<bool>& stop_requested, Clock& clock, PassDuties& duties) {
  LoopResult result;
  const Clock::time_point t0 = clock.now();
  while (!stop_requested.load()) {
    clock.sleep_for(std::chrono::seconds(1));
    if (duties.health_and_sample()) {
      result.all_lost = true;
      break;
    }
    const std::int64_t elapsed_s =
        std::chrono::duration_cast<std::chrono::seconds>(clock.now() - t0).count();
    duties.contribution_step(elapsed_s);
    ++result.ticks;
    if (result.ticks % 10 == 0 && duties.any_mining()) duties.report(elapsed_s);
  }
  return result;
}

}  // namespace tavo
