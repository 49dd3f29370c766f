#include "record/replay_cursor.h"

#include <algorithm>

#include "record/time_text.h"

bool ReplayCursor::open(const std::string& path, const double* at, std::string& error) {
  if (!recording_.open(path, error) || !recording_.moments(moments_, error)) return false;
  if (moments_.empty()) {
    error = "the recording " + path + " holds no snapshot yet";
    return false;
  }
  last();
  if (at) jump(*at);
  return rebuild_history(error);
}

void ReplayCursor::step(long snapshots) {
  if (moments_.empty()) return;
  const long to = long(index_) + snapshots;
  index_ = size_t(std::clamp(to, 0L, long(moments_.size()) - 1));
}

void ReplayCursor::step_seconds(double seconds) {
  if (moments_.empty()) return;
  const size_t was = index_;
  jump(time() + seconds);
  if (index_ == was) step(seconds > 0 ? 1 : -1);
}

void ReplayCursor::jump(double time) {
  if (moments_.empty()) return;
  auto after = std::upper_bound(moments_.begin(), moments_.end(), time,
                                [](double t, const RecordedMoment& m) { return t < m.time; });
  index_ = after == moments_.begin() ? 0 : size_t(after - moments_.begin()) - 1;
}

bool ReplayCursor::follow(std::string& error) {
  const bool at_end = index_ + 1 >= moments_.size();
  const size_t before = moments_.size();
  if (!recording_.moments_after(moments_.empty() ? 0 : moments_.back().id, moments_, error))
    return false;
  if (moments_.size() == before) return true;
  if (at_end) last();
  // The graphs span the whole recording: remade when it has grown by a tenth, or at once while
  // every moment fits.
  if (moments_.size() <= History::kDefaultSamples) {
    for (size_t i = before; i < moments_.size(); ++i) {
      Snapshot snapshot;
      if (!recording_.load(moments_[i], snapshot, error)) return false;
      history_.record(snapshot, moments_[i].time);
    }
    history_moments_ = moments_.size();
    return true;
  }
  if (moments_.size() >= history_moments_ + history_moments_ / 10) return rebuild_history(error);
  return true;
}

bool ReplayCursor::load(Snapshot& out, std::string& error) {
  if (moments_.empty()) {
    error = "the recording holds no snapshot";
    return false;
  }
  if (!recording_.load(moments_[index_], out, error)) return false;
  out.status = status();
  return true;
}

std::string ReplayCursor::status() const {
  if (moments_.empty()) return "replay: no snapshot";
  const double from = moments_.front().time, to = moments_.back().time;
  return "replay " + local_time_text(time()) + " (" + std::to_string(index_ + 1) + " of " +
         std::to_string(moments_.size()) + ") of " + local_time_text(from) + " .. " +
         local_time_text(to) + " (" + duration_text(to - from) + ")";
}

bool ReplayCursor::rebuild_history(std::string& error) {
  history_ = History(History::kDefaultSamples);
  history_moments_ = moments_.size();
  return recording_.span_history(moments_, History::kDefaultSamples, history_, error);
}
