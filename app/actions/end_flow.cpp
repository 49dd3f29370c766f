#include "actions/end_flow.h"

namespace {

std::string who(const EndTarget& t) { return t.name + " (pid " + std::to_string(t.pid) + ")"; }

}  // namespace

void EndFlow::open(const std::string& text, const std::string& first, bool first_enabled) {
  dialog_.open = true;
  dialog_.text = text;
  dialog_.first = first;
  dialog_.second = "Cancel";
  dialog_.first_enabled = first_enabled;
}

void EndFlow::say(const std::string& text, bool warns) {
  status_ = text;
  status_warns_ = warns;
}

void EndFlow::ask(const VramUser& row, SnapshotOrigin origin,
                  const std::vector<GpuDevice>& devices) {
  if (ender_.holding() || dialog_.open) return;
  if (const std::string refusal = end_refusal(row, origin); !refusal.empty()) {
    // Another machine's row: the dialog says why, with only its way out.
    open(refusal, "", false);
    dialog_.second = "Close";
    return;
  }
  if (!may_offer_end(row, origin)) {
    say(origin == SnapshotOrigin::live     ? who(end_target(row)) + " cannot be ended from here"
        : origin == SnapshotOrigin::replay ? "a replay shows what was: no process is ended from it"
                                           : "the example data's processes cannot be ended",
        true);
    return;
  }
  pending_ = end_target(row);
  open(end_question(row, devices), "End", true);
}

void EndFlow::press_first(double now) {
  if (!dialog_.open || !dialog_.first_enabled) return;
  std::string message;
  if (ender_.holding()) {
    if (ender_.force(message))
      forced_ = true;
    else
      say(message, true);
    dialog_.first_enabled = false;
    return;
  }
  if (!ender_.end(pending_, message)) {
    dialog_.open = false;
    say(message, true);
    return;
  }
  sent_at_ = now;
  forced_ = force_offered_ = false;
  open("Waiting for " + who(pending_) + " to end...", "Force end", false);
}

void EndFlow::press_second() {
  if (!dialog_.open) return;
  const bool sent = ender_.holding();
  ender_.release();
  sent_at_ = -1;
  dialog_.open = false;
  if (sent) say(who(pending_) + " was asked to end and is still running", false);
}

bool EndFlow::tick(double now) {
  if (!ender_.holding()) return false;
  if (ender_.ended()) {
    ender_.release();
    sent_at_ = -1;
    dialog_.open = false;
    say(who(pending_) + (forced_ ? " was forced to end" : " ended"), false);
    return true;
  }
  if (!force_offered_ && now - sent_at_ >= kForceAfter) {
    force_offered_ = true;
    open(who(pending_) + " did not end within 5 s.", "Force end", !forced_);
  }
  return false;
}
