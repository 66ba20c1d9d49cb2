// The ten-second status report (one line per mining GPU and a summary line) and the stats file, a
// one-line JSON document that other programs can poll. Both are built from ReportFigures, a plain
// snapshot the run takes on the main thread, so the formatting is independent of the live
// objects. A write of the file ends in a StatsWrite; StatsFile turns the outcomes of a run into
// at most one console line per change, because a file that silently stops changing looks like a
// rig that stopped. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/console.h"
#include "app/readings.h"

namespace tavo {

struct ReportFigures {
  std::vector<int> devices;          // per worker: its card's index in the list of GPUs
  std::vector<bool> mining;          // per worker: tuned and not failed
  std::vector<double> rate10;        // per worker, hashes per second over 10 s
  std::vector<double> rate60;        // per worker, over 60 s
  double all10 = 0, all60 = 0, all900 = 0;
  std::uint64_t accepted = 0, rejected = 0;
};

using ReadingsSource = std::function<GpuReadings(int device)>;

// Prints the per-GPU lines (mining workers only) and the summary line.
void print_report(Console& console, const Palette& palette, const ReportFigures& figures,
                  const ReadingsSource& readings);

// The stats document, ending in a line feed.
std::string stats_document(const ReportFigures& figures, std::int64_t uptime_s);

enum class StatsFault {
  kNone,
  kCreate,  // the temporary file could not be opened for writing (no folder, no permission)
  kWrite,   // writing or closing it failed (a full disk, a file-size limit)
  kRename,  // it could not take the place of the file
};

// How one write of the stats file ended: success, or a kind and one line that names the failing
// call, its file and the system's reason ("cannot write /d/s.json.tmp: No space left on device").
// A plain value: copied freely, no thread affinity.
class [[nodiscard]] StatsWrite {
 public:
  StatsWrite() = default;
  static StatsWrite fail(StatsFault fault, std::string text) {
    return StatsWrite(fault, std::move(text));
  }

  bool ok() const { return fault_ == StatsFault::kNone; }
  StatsFault fault() const { return fault_; }
  const std::string& text() const { return text_; }

 private:
  StatsWrite(StatsFault fault, std::string text) : fault_(fault), text_(std::move(text)) {}

  StatsFault fault_ = StatsFault::kNone;
  std::string text_;
};

// Writes `document` to path + ".tmp" and renames it over `path`, so readers never see a partial
// document. On failure `path` keeps the document it had (or stays absent) and path + ".tmp" is
// removed.
StatsWrite write_stats_file(const std::string& path, const std::string& document);

// The stats file of one run. Each write goes through write_stats_file; the console hears, under
// the tag "stats" in yellow, of the first failure of a streak (the first write counts, so a path
// that never works is reported) and of the first success after one, and of nothing else.
// Main thread only.
class StatsFile {
 public:
  // Keeps references to `console` and `palette`: they must outlive this object.
  StatsFile(std::string path, Console& console, const Palette& palette)
      : path_(std::move(path)), console_(console), palette_(palette) {}

  // Writes `document` and logs the line its outcome calls for, if any.
  void write(const std::string& document);

 private:
  // Fixed after construction.
  const std::string path_;
  Console& console_;
  const Palette& palette_;

  // Owned by the main thread: whether the last write failed.
  bool failing_ = false;
};

}  // namespace tavo
