#include "app/run.h"

#include <cstdio>
#include <string>

#include "app/gpu_choice.h"
#include "app/metrics.h"
#include "app/report.h"
#include "gpu/gpu_list.h"

namespace tavo {

Run::~Run() { stop(); }

bool Run::select_devices() {
  const GpuCensus census = take_gpu_census();
  const GpuChoice choice = choose_gpus(census, options_.devices);
  if (!choice.errors.empty()) {
    for (const std::string& line : choice.errors) {
      std::printf("%s error%s %s\n", palette_.red.c_str(), palette_.reset.c_str(), line.c_str());
    }
    return false;
  }
  options_.devices = choice.devices;
  // The readings find each card by its address; the list does not change during the run.
  gpus_ = census.gpus;

  for (std::size_t i = 0; i < pools_.size(); ++i) {
    std::string text = (i == 0 ? "" : "backup ") + pool_text(pools_[i]);
    if (pools_[i].tls) text += " (TLS)";
    console_.log(palette_.grey, "pool", text);
  }
  std::string user = options_.user;
  if (!options_.worker.empty()) user += "." + options_.worker;
  console_.log(palette_.grey, "user", user);
  console_.log(palette_.grey, "fee", "2% dev contribution");
  // OpenCL serves AMD and Intel cards; where it serves none, one line says why.
  if (!census.opencl_problem.empty()) {
    console_.log(palette_.grey, "gpu", "OpenCL: " + census.opencl_problem);
  }
  for (const std::int32_t d : options_.devices) {
    console_.log(palette_.cyan, "gpu" + std::to_string(d),
                 gpu_summary_text(census.gpus[static_cast<std::size_t>(d)]));
  }
  for (const int d : choice.left_out) {
    console_.log(palette_.grey, "gpu" + std::to_string(d),
                 gpu_summary_text(census.gpus[static_cast<std::size_t>(d)]) +
                     " · integrated: not mined unless -d names it");
  }
  return true;
}

void Run::load_monitor() { monitor_.load(); }

bool Run::open_api() {
  if (!options_.api) return true;
  std::string error;
  api_ = ApiServer::listen(options_.api_host, options_.api_port, error);
  if (api_) return true;
  const bool v6 = options_.api_host.find(':') != std::string::npos;
  const std::string where = (v6 ? "[" + options_.api_host + "]" : options_.api_host) + ":" +
                            std::to_string(options_.api_port);
  std::printf("%s error%s api: cannot listen on %s: %s\n", palette_.red.c_str(),
              palette_.reset.c_str(), where.c_str(), error.c_str());
  return false;
}

std::string Run::gpu_address(int device) const {
  const auto index = static_cast<std::size_t>(device);
  return device >= 0 && index < gpus_.size() ? gpus_[index].pci_bus_id : std::string();
}

void Run::start() {
  client_ = std::make_unique<PoolFailover>(pools_);
  miner_ = std::make_unique<Miner>(client_.get(),
                                   std::vector<int>(options_.devices.begin(), options_.devices.end()));
  install_callbacks(*client_, *miner_, tally_, console_, palette_, options_, last_height_,
                    dev_active_);
  miner_->start();

  config_ = std::make_unique<Stratum::Config>();
  config_->user = options_.user;
  config_->worker = options_.worker;
  config_->agent = std::string("TavoVornic-QRB/") + kVersion;
  client_->start(*config_);

  history_ = std::make_unique<HashrateHistory>();
  ContributionHooks& hooks = *this;
  schedule_ = std::make_unique<ContributionSchedule>(options_, *config_, dev_active_, hooks,
                                                     console_, palette_);
}

void Run::stop() {
  if (!miner_) return;
  miner_->set_job(Job{});
  client_->stop();
  miner_->stop();
  schedule_.reset();
  history_.reset();
  config_.reset();
  miner_.reset();
  client_.reset();
}

bool Run::health_and_sample() {
  if (miner_->all_failed()) {
    console_.log(palette_.red, "error", "no usable card — exiting");
    return true;
  }
  history_->sample(*miner_);
  if (api_) publish_api();
  return false;
}

void Run::contribution_step(std::int64_t elapsed_s) {
  // The pool in use first: a switch it makes carries the contribution's login with it.
  client_->step();
  schedule_->step(elapsed_s);
}

bool Run::any_mining() { return miner_->any_mining(); }

ReportFigures Run::report_figures() const {
  ReportFigures figures;
  for (std::size_t i = 0; i < miner_->worker_count(); ++i) {
    figures.devices.push_back(options_.devices[i]);
    figures.mining.push_back(miner_->worker(i).mining.load());
    figures.rate10.push_back(history_->rate(i, 10));
    figures.rate60.push_back(history_->rate(i, 60));
  }
  figures.all10 = history_->rate_all(10);
  figures.all60 = history_->rate_all(60);
  figures.all900 = history_->rate_all(900);
  figures.accepted = tally_.accepted.load();
  figures.rejected = tally_.rejected.load();
  return figures;
}

void Run::report(std::int64_t elapsed_s) {
  ReportFigures figures = report_figures();
  print_report(console_, palette_, figures,
               [this](int device) { return monitor_.read(gpu_address(device)); });
  if (options_.stats_file.empty()) return;
  figures.accepted = tally_.accepted.load();  // the file shows the counts as they are now
  figures.rejected = tally_.rejected.load();
  stats_file_.write(stats_document(figures, elapsed_s));
}

void Run::publish_api() {
  const ReportFigures figures = report_figures();
  MetricsFigures metrics;
  metrics.version = kVersion;
  metrics.start_time = started_unix_;
  for (std::size_t i = 0; i < miner_->worker_count(); ++i) {
    const int device = options_.devices[i];
    const GpuInfo& info = gpus_.at(static_cast<std::size_t>(device));
    GpuMetrics gpu;
    gpu.index = device;
    gpu.name = info.name;
    gpu.backend = info.backend == "CUDA" ? "cuda" : "opencl";
    gpu.pci_bus_id = info.pci_bus_id;
    gpu.hashes = miner_->worker(i).hashes.load();
    gpu.rate10 = figures.rate10[i];
    gpu.rate60 = figures.rate60[i];
    gpu.rate900 = history_->rate(i, 900);
    gpu.readings = monitor_.read(info.pci_bus_id);
    metrics.gpus.push_back(std::move(gpu));
  }
  metrics.accepted = figures.accepted;
  metrics.rejected = figures.rejected;
  metrics.block_candidates = tally_.blocks.load();
  metrics.pool_up = client_->authorized();
  const PoolAddress& pool = pools_.at(client_->pool_in_use());
  metrics.pool_url = pool_text(pool);
  metrics.pool_tls = pool.tls;
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - started_);
  api_->publish(render_metrics(metrics), stats_document(figures, uptime.count()));
}

bool Run::authorized() { return client_->authorized(); }
void Run::pause_miner() { miner_->set_job(Job{}); }
void Run::stop_client() { client_->stop(); }
void Run::start_client(const Stratum::Config& config) { client_->start(config); }

}  // namespace tavo
