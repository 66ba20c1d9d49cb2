// Run: the objects of one mining run and the steps that assemble, supervise and stop it: GPU
// selection and the start-up summary, the hardware monitor, the pool client and the miner wired
// through the five callbacks, the hash-rate history, the contribution schedule, the report and
// the stats file (with its record of whether the last write worked).
// The entry function owns one Run for the whole process; every method runs on the main thread.
// The callbacks hold references into this object, so it outlives the client and the miner (stop()
// joins both before anything is destroyed).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/api_server.h"
#include "app/callbacks.h"
#include "app/console.h"
#include "app/fee.h"
#include "app/monitor.h"
#include "app/options.h"
#include "app/report.h"
#include "app/supervisor.h"
#include "gpu/gpu_list.h"
#include "miner/hashrate.h"
#include "miner/miner.h"
#include "pool/failover.h"
#include "pool/stratum.h"

namespace tavo {

class Run final : public PassDuties, private ContributionHooks {
 public:
  Run(Options& options, const Palette& palette, Console& console)
      : options_(options),
        palette_(palette),
        console_(console),
        pools_(pool_list(options)),
        stats_file_(options.stats_file, console, palette) {}
  ~Run() override;

  // GPU selection and the start-up summary. False ends the program with status 1.
  bool select_devices();
  // Hardware monitor set-up; silent whatever happens.
  void load_monitor();
  // The --api endpoint, when asked for: bound before the summary, so that an address that cannot
  // be had ends the program at once (false: status 1, after one error line).
  bool open_api();
  // Construction, wiring and start of the pool client and the mining engine.
  void start();
  // Pause the miner, stop the client, stop the miner, release the run's objects.
  void stop();

  bool health_and_sample() override;
  void contribution_step(std::int64_t elapsed_s) override;
  bool any_mining() override;
  void report(std::int64_t elapsed_s) override;

 private:
  // ContributionHooks, acting on the live client and miner.
  // The PCI address of card `device` of the list; empty when unknown.
  std::string gpu_address(int device) const;
  // The figures of the report and of the stats document, as they are now.
  ReportFigures report_figures() const;
  // Hands the endpoint this pass's documents.
  void publish_api();

  bool authorized() override;
  void pause_miner() override;
  void stop_client() override;
  void start_client(const Stratum::Config& config) override;

  Options& options_;
  const Palette& palette_;
  Console& console_;
  GpuMonitor monitor_;
  // The primary and the backups, as the options give them; fixed for the run.
  const std::vector<PoolAddress> pools_;
  // Every card of the list, from the census select_devices() took.
  std::vector<GpuInfo> gpus_;
  std::unique_ptr<ApiServer> api_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  const double started_unix_ = std::chrono::duration<double>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  // Written by report() when options_.stats_file is set; remembers the last write's outcome.
  StatsFile stats_file_;

  // Shared with the callbacks (by reference).
  std::uint64_t last_height_ = 0;
  std::atomic<bool> dev_active_{false};
  ShareTally tally_;

  // Built by start(), released by stop() in reverse order of construction.
  std::unique_ptr<PoolFailover> client_;
  std::unique_ptr<Miner> miner_;
  std::unique_ptr<Stratum::Config> config_;
  std::unique_ptr<HashrateHistory> history_;
  std::unique_ptr<ContributionSchedule> schedule_;
};

}  // namespace tavo
