#include "app/metrics.h"

#include <cstdio>
#include <functional>
#include <optional>

namespace tavo {
namespace {

std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

std::string number(std::uint64_t value) { return std::to_string(value); }

// One metric family: its HELP and TYPE lines, then its samples.
class Family {
 public:
  Family(std::string& out, const char* name, const char* type, const char* help)
      : out_(out), name_(name) {
    out_ += std::string("# HELP ") + name + " " + help + "\n";
    out_ += std::string("# TYPE ") + name + " " + type + "\n";
  }
  void sample(const std::string& labels, const std::string& value) {
    out_ += name_;
    if (!labels.empty()) out_ += "{" + labels + "}";
    out_ += " " + value + "\n";
  }

 private:
  std::string& out_;
  const std::string name_;
};

std::string label(const char* name, const std::string& value) {
  return std::string(name) + "=\"" + escape_label_value(value) + "\"";
}

std::string gpu_label(const GpuMetrics& gpu) { return label("gpu", std::to_string(gpu.index)); }

// A reading family, only when some GPU has the reading.
void reading_family(std::string& out, const MetricsFigures& figures, const char* name,
                    const char* help,
                    const std::function<std::optional<double>(const GpuReadings&)>& value) {
  bool any = false;
  for (const GpuMetrics& gpu : figures.gpus) any = any || value(gpu.readings).has_value();
  if (!any) return;
  Family family(out, name, "gauge", help);
  for (const GpuMetrics& gpu : figures.gpus) {
    if (const std::optional<double> v = value(gpu.readings)) family.sample(gpu_label(gpu), number(*v));
  }
}

}  // namespace

std::string escape_label_value(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string render_metrics(const MetricsFigures& f) {
  std::string out;
  Family(out, "tavo_build_info", "gauge", "The miner's version; always 1.")
      .sample(label("version", f.version), "1");
  Family(out, "tavo_start_time_seconds", "gauge", "Unix time at which the miner started.")
      .sample("", number(f.start_time));

  Family info(out, "tavo_gpu_info", "gauge", "A GPU being mined; always 1.");
  for (const GpuMetrics& gpu : f.gpus) {
    info.sample(gpu_label(gpu) + "," + label("name", gpu.name) + "," + label("backend", gpu.backend) +
                    "," + label("pci_bus_id", gpu.pci_bus_id),
                "1");
  }
  Family hashes(out, "tavo_gpu_hashes_total", "counter", "Hashes a GPU has done since the start.");
  for (const GpuMetrics& gpu : f.gpus) hashes.sample(gpu_label(gpu), number(gpu.hashes));
  Family rates(out, "tavo_gpu_hashrate_hashes_per_second", "gauge",
               "A GPU's hash rate over the window, as the console report shows it.");
  for (const GpuMetrics& gpu : f.gpus) {
    rates.sample(gpu_label(gpu) + "," + label("window", "10s"), number(gpu.rate10));
    rates.sample(gpu_label(gpu) + "," + label("window", "60s"), number(gpu.rate60));
    rates.sample(gpu_label(gpu) + "," + label("window", "15m"), number(gpu.rate900));
  }
  reading_family(out, f, "tavo_gpu_temperature_celsius", "A GPU's temperature.",
                 [](const GpuReadings& r) -> std::optional<double> {
                   if (!r.celsius) return std::nullopt;
                   return static_cast<double>(*r.celsius);
                 });
  reading_family(out, f, "tavo_gpu_power_watts", "A GPU's power draw.",
                 [](const GpuReadings& r) -> std::optional<double> {
                   if (!r.milliwatts) return std::nullopt;
                   return *r.milliwatts / 1000.0;
                 });
  reading_family(out, f, "tavo_gpu_fan_ratio", "A GPU's fan speed, 0 to 1.",
                 [](const GpuReadings& r) -> std::optional<double> {
                   if (!r.fan_percent) return std::nullopt;
                   return *r.fan_percent / 100.0;
                 });

  Family shares(out, "tavo_shares_total", "counter", "Shares the pool answered, by its answer.");
  shares.sample(label("result", "accepted"), number(f.accepted));
  shares.sample(label("result", "rejected"), number(f.rejected));
  Family(out, "tavo_block_candidates_total", "counter", "Block candidates found and submitted.")
      .sample("", number(f.block_candidates));
  Family(out, "tavo_pool_up", "gauge", "1 while the pool in use has accepted the login.")
      .sample("", f.pool_up ? "1" : "0");
  Family(out, "tavo_pool_info", "gauge", "The pool in use; always 1.")
      .sample(label("url", f.pool_url) + "," + label("tls", f.pool_tls ? "true" : "false"), "1");
  return out;
}

}  // namespace tavo
