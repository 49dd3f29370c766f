// The steps of ending a process as a view shows them, without any drawing: the question, the
// wait for the process to end, the offer of Force end after 5 s, and the sentence the status
// line says after each step. The view draws the dialog it describes and passes on its buttons'
// presses and the clock.
#pragma once

#include <string>
#include <vector>

#include "actions/end_process.h"

class EndFlow {
 public:
  static constexpr double kForceAfter = 5.0;  // seconds before Force end is offered

  // The dialog to draw: its text and its two buttons, the first one perhaps not yet pressable.
  struct Dialog {
    bool open = false;
    std::string text, first, second;
    bool first_enabled = true;
  };

  // Asks whether to end `row` ("End python3 (pid 48213, alice, 31.0 GiB on GPU 0)?", End or
  // Cancel); a row that may not be offered gets the reason in status() and no dialog.
  void ask(const VramUser& row, SnapshotOrigin origin, const std::vector<GpuDevice>& devices);
  // The first button: End (then the wait), or Force end once it is offered.
  void press_first(double now);
  // The second button, Cancel: nothing more is sent.
  void press_second();
  // While a process is being ended: the seconds until tick() should look at it again, else -1.
  double tick_in() const { return ender_.holding() ? 0.1 : -1; }
  // Looks at the process being ended; true once it has ended (the view takes a snapshot then).
  // After kForceAfter seconds without an end the dialog offers Force end.
  bool tick(double now);

  const Dialog& dialog() const { return dialog_; }
  // What the status line says after the last step, and whether it warns; empty when nothing.
  const std::string& status() const { return status_; }
  bool status_warns() const { return status_warns_; }
  void clear_status() { status_.clear(); }

 private:
  void open(const std::string& text, const std::string& first, bool first_enabled);
  void say(const std::string& text, bool warns);

  ProcessEnder ender_;
  EndTarget pending_;
  Dialog dialog_;
  double sent_at_ = -1;
  bool forced_ = false, force_offered_ = false;
  std::string status_;
  bool status_warns_ = false;
};
