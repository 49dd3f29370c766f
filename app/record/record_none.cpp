// Windows: recordings are Linux's (SQLite comes from the system there); --record and --replay
// say so and the run ends with exit status 2.
#include "record/recorder.h"
#include "record/recording.h"

namespace {
const char kNotBuilt[] = "--record and --replay are not built on Windows";
}

struct Recorder::State {};
Recorder::Recorder() : state_(std::make_unique<State>()) {}
Recorder::~Recorder() = default;
bool Recorder::open(const std::string&, double, std::string& error) {
  error = kNotBuilt;
  return false;
}
bool Recorder::is_open() const { return false; }
bool Recorder::append(const Snapshot&, double, const History*, std::string& error) {
  error = kNotBuilt;
  return false;
}
std::string Recorder::record(const Snapshot&, double, const History*) { return ""; }

struct Recording::State {
  std::string path;
};
Recording::Recording() : state_(std::make_unique<State>()) {}
Recording::~Recording() = default;
const std::string& Recording::path() const { return state_->path; }
bool Recording::open(const std::string& path, std::string& error) {
  state_->path = path;
  error = kNotBuilt;
  return false;
}
bool Recording::moment_at(double, RecordedMoment&, std::string& error) {
  error = kNotBuilt;
  return false;
}
bool Recording::bounds(RecordedMoment&, RecordedMoment&, std::string& error) {
  error = kNotBuilt;
  return false;
}
bool Recording::moments(std::vector<RecordedMoment>&, std::string& error) {
  error = kNotBuilt;
  return false;
}
bool Recording::moments_after(int64_t, std::vector<RecordedMoment>&, std::string& error) {
  error = kNotBuilt;
  return false;
}
bool Recording::load(const RecordedMoment&, Snapshot&, std::string& error) {
  error = kNotBuilt;
  return false;
}
bool Recording::peaks_between(double, double, GroupKey, const std::string&, std::vector<SpanPeak>&,
                              std::string& error) {
  error = kNotBuilt;
  return false;
}
bool Recording::span_history(const std::vector<RecordedMoment>&, size_t, History&,
                             std::string& error) {
  error = kNotBuilt;
  return false;
}
