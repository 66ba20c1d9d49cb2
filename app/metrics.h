// The Prometheus text exposition (format 0.0.4) of a run's figures: what a farm's Prometheus
// server scrapes from /metrics. The names follow Prometheus' rules (base units, counters ending in
// _total) and are what dashboards and alert rules rely on, so they never change. Built from
// MetricsFigures, a plain snapshot the run takes on the main thread. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/readings.h"

namespace tavo {

struct GpuMetrics {
  int index = 0;                  // the card's number in the list of GPUs
  std::string name;
  std::string backend;            // "cuda" or "opencl"
  std::string pci_bus_id;
  std::uint64_t hashes = 0;       // since the start
  double rate10 = 0, rate60 = 0, rate900 = 0;
  GpuReadings readings;
};

struct MetricsFigures {
  std::string version;
  double start_time = 0;          // Unix time, seconds
  std::vector<GpuMetrics> gpus;   // the mined ones
  std::uint64_t accepted = 0, rejected = 0, block_candidates = 0;
  bool pool_up = false;
  std::string pool_url;           // "host:port" of the pool in use
  bool pool_tls = false;
};

// The exposition document, every family with its HELP and TYPE lines; a reading family appears
// only when some GPU has that reading.
std::string render_metrics(const MetricsFigures& figures);

// `text` as a label value: backslash, double quote and line feed escaped.
std::string escape_label_value(const std::string& text);

}  // namespace tavo
