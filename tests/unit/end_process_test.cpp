// Ending a process from the window, against real children of this test: the dialog and its
// keys, SIGTERM, Force end for a child that ignores it, a pid whose start time changed, another
// user's process, and the rows that are never offered.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "actions/end_flow.h"
#include "actions/end_process.h"
#include "app_window.h"
#include "endable_child.h"
#include "sources/process_info.h"
#include "xvfb.h"
#include "xwindow.h"

namespace {

VramUser live_row(pid_t pid) {
  VramUser row{};
  row.pid = pid;
  const ProcessFacts facts = read_process_facts(pid, "/proc");
  row.texts.edit().comm = facts.name;
  row.texts.edit().user = facts.user;
  row.start_time = process_start_time(pid, "/proc");
  row.gpu = 0;
  set_memory(row, 31ull << 30);
  row.texts.edit().command = row.texts->comm;
  return row;
}

Snapshot snapshot_of(const std::vector<VramUser>& rows) {
  Snapshot snapshot;
  snapshot.rows = rows;
  GpuDevice device;
  device.name = "NVIDIA A100";
  device.driver = "nvidia";
  snapshot.devices = {device};
  snapshot.status = "vramtally: test";
  snapshot.answered = true;
  return snapshot;
}

// Ticks the window until the dialog offers Force end, the process has ended, or `seconds` pass.
void tick_until(MainWindow& w, const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w.tick();
  }
}

// The dialog as a reader sees it: each message on one line, each button's label whole inside
// it, and the box as wide as it was in the states before (`width`, 0 for the first).
void expect_dialog_shape(const QvDialog& d, int& width) {
  ASSERT_TRUE(d.is_open());
  const SStyle style = d.styles->resolve(d.message.style_name);
  EXPECT_EQ(d.message.wrap_lines(style), std::vector<std::string>{d.message.text});
  for (const GtkButton* b : {&d.first, &d.second}) {
    SCOPED_TRACE(b->text);
    const SStyle button = d.styles->resolve(b->style_name);
    EXPECT_LE(xf::text_width_cached(button.font, b->text) + 2 * qv_text_pad(button), b->x2 - b->x1);
  }
  if (width) {
    EXPECT_EQ(d.x2 - d.x1, width);
  }
  width = d.x2 - d.x1;
}

class EndProcessWindow : public testing::Test {
 protected:
  void SetUp() override {
    qv_theme_active_ref() = nullptr;
    xf::design_ref() = Design{};
    qv_apply_design(nullptr);
    win_ = std::make_unique<AppWindow>();
    ASSERT_TRUE(*win_) << "no private X server";
    // The table refreshed after an end would show this machine's processes: an empty snapshot
    // stands in, so the status stays the window's own.
    w().on_refresh = [] {};
  }
  MainWindow& w() { return **win_; }
  void press(KeySym key) {
    XEvent e = win_->key(key);
    w().route_event(e);
  }
  std::unique_ptr<AppWindow> win_;
};

TEST_F(EndProcessWindow, DeleteAsksThenEndSendsTermAndTheStatusSaysSo) {
  EndableChild child;
  ASSERT_GT(child.pid(), 0);
  const VramUser row = live_row(child.pid());
  w().show(snapshot_of({row}), 10);
  w().draw_all();
  EXPECT_TRUE(w().end_button->enabled);
  EXPECT_TRUE(w().end_button->visible);

  press(XK_Escape);  // nothing open: nothing happens
  EXPECT_FALSE(w().dialog().is_open());
  press(XK_Delete);
  ASSERT_TRUE(w().dialog().is_open());
  EXPECT_EQ(w().dialog().message.text, "End worker (pid " + std::to_string(child.pid()) + ", " +
                                           row.texts->user + ", 31.0 GiB on GPU 0)?");
  EXPECT_EQ(w().dialog().first.text, "End");
  EXPECT_EQ(w().dialog().second.text, "Cancel");
  if (const char* shot = std::getenv("VRAMTALLY_END_SHOT")) {
    std::string error;
    qv_screenshot_window(win_->display(), win_->window(), 960, 680, shot, error);
  }

  press(XK_Escape);  // Cancel: nothing sent
  EXPECT_FALSE(w().dialog().is_open());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(child.ended_by(), 0);

  // The button asks the same; Return ends.
  w().end_button->activate();
  ASSERT_TRUE(w().dialog().is_open());
  press(XK_Return);
  tick_until(
      w(), [&] { return !w().dialog().is_open(); }, 5);
  EXPECT_FALSE(w().dialog().is_open());
  EXPECT_EQ(child.ended_by(), SIGTERM);
  EXPECT_EQ(w().status_label->text, "worker (pid " + std::to_string(row.pid) + ") ended");
}

TEST_F(EndProcessWindow, AChildIgnoringTermIsOfferedForceEndAfterFiveSeconds) {
  EndableChild child(true);
  const pid_t pid = child.pid();
  ASSERT_GT(pid, 0);
  w().show(snapshot_of({live_row(pid)}), 10);
  w().draw_all();
  const uint32_t table = window_pixel(win_->display(), win_->window(), 600, 300);
  press(XK_Delete);
  int width = 0;
  expect_dialog_shape(w().dialog(), width);
  EXPECT_LT(window_pixel(win_->display(), win_->window(), 600, 300), table)
      << "the window behind the dialog is dimmed";
  press(XK_Return);
  ASSERT_TRUE(w().dialog().is_open());
  expect_dialog_shape(w().dialog(), width);
  EXPECT_FALSE(w().dialog().first.enabled);  // Force end waits for the 5 s
  const auto sent = std::chrono::steady_clock::now();
  tick_until(
      w(), [&] { return w().dialog().first.enabled; }, 7);
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  ASSERT_TRUE(w().dialog().first.enabled);
  EXPECT_GE(waited, 4.9);
  EXPECT_EQ(w().dialog().first.text, "Force end");
  EXPECT_EQ(w().dialog().message.text,
            "stubborn (pid " + std::to_string(pid) + ") did not end within 5 s.");
  expect_dialog_shape(w().dialog(), width);
  EXPECT_EQ(child.ended_by(), 0);
  press(XK_Return);
  tick_until(
      w(), [&] { return !w().dialog().is_open(); }, 5);
  EXPECT_EQ(child.ended_by(), SIGKILL);
  EXPECT_EQ(w().status_label->text, "stubborn (pid " + std::to_string(pid) + ") was forced to end");
  EXPECT_EQ(window_pixel(win_->display(), win_->window(), 600, 300), table)
      << "closed, the dialog leaves nothing dimmed";
}

TEST_F(EndProcessWindow, NeverOffersExampleRowsPidOneOrItself) {
  EndableChild child;
  VramUser self = live_row(getpid());
  VramUser init = live_row(child.pid());
  init.pid = 1;
  VramUser unknown_start = live_row(child.pid());
  unknown_start.start_time = 0;
  const struct {
    const char* name;
    VramUser row;
    SnapshotOrigin origin;
    bool offered;
  } cases[] = {
      {"a live child", live_row(child.pid()), SnapshotOrigin::live, true},
      {"the same row of the example", live_row(child.pid()), SnapshotOrigin::example, false},
      {"pid 1", init, SnapshotOrigin::live, false},
      {"this program", self, SnapshotOrigin::live, false},
      {"a start time not read", unknown_start, SnapshotOrigin::live, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(may_offer_end(c.row, c.origin), c.offered);
    Snapshot snapshot = snapshot_of({c.row});
    snapshot.origin = c.origin;
    w().show(snapshot, 10);
    EXPECT_EQ(w().end_button->enabled, c.offered);
    press(XK_Delete);
    EXPECT_EQ(w().dialog().is_open(), c.offered);
    press(XK_Escape);
  }
  // A kernel thread, where this system shows one (pid 2 is kthreadd outside a pid namespace).
  ProcessUsage usage;
  if (read_process_usage(2, "/proc", usage) && usage.kernel_thread) {
    EXPECT_FALSE(may_offer_end(live_row(2), SnapshotOrigin::live));
  }
  EXPECT_EQ(child.ended_by(), 0);
}

// The steps as a view walks them, on a clock of the test's: the question, the wait, Force end
// offered at 5 s and not before, and what the status line says at the end of each way.
TEST(EndFlow, EachStepWithItsDialogAndWhatTheStatusSays) {
  auto until_ended = [](EndFlow& flow, double now) {
    for (int i = 0; i < 300; ++i) {
      if (flow.tick(now)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  {
    EndableChild worker;
    const std::string who = "worker (pid " + std::to_string(worker.pid()) + ")";
    EndFlow flow;
    flow.ask(live_row(worker.pid()), SnapshotOrigin::live, {});
    ASSERT_TRUE(flow.dialog().open);
    EXPECT_EQ(flow.dialog().first, "End");
    EXPECT_EQ(flow.dialog().second, "Cancel");
    flow.press_first(100);
    EXPECT_EQ(flow.dialog().text, "Waiting for " + who + " to end...");
    EXPECT_FALSE(flow.dialog().first_enabled);
    EXPECT_TRUE(until_ended(flow, 101));
    EXPECT_FALSE(flow.dialog().open);
    EXPECT_EQ(flow.status(), who + " ended");
    EXPECT_FALSE(flow.status_warns());
    EXPECT_EQ(worker.ended_by(), SIGTERM);
    EXPECT_LT(flow.tick_in(), 0);
  }
  {
    EndableChild stubborn(true);
    const std::string who = "stubborn (pid " + std::to_string(stubborn.pid()) + ")";
    EndFlow flow;
    flow.ask(live_row(stubborn.pid()), SnapshotOrigin::live, {});
    flow.press_first(100);
    EXPECT_FALSE(flow.tick(104.9));
    EXPECT_FALSE(flow.dialog().first_enabled) << "not before 5 s";
    flow.press_first(104.9);
    EXPECT_EQ(stubborn.ended_by(), 0);
    EXPECT_FALSE(flow.tick(105));
    EXPECT_EQ(flow.dialog().text, who + " did not end within 5 s.");
    EXPECT_EQ(flow.dialog().first, "Force end");
    EXPECT_TRUE(flow.dialog().first_enabled);
    flow.press_first(105);
    EXPECT_TRUE(until_ended(flow, 105));
    EXPECT_EQ(flow.status(), who + " was forced to end");
    EXPECT_EQ(stubborn.ended_by(), SIGKILL);
  }
  {
    EndableChild stubborn(true);
    EndFlow flow;
    flow.ask(live_row(stubborn.pid()), SnapshotOrigin::live, {});
    flow.press_first(100);
    flow.press_second();
    EXPECT_FALSE(flow.dialog().open);
    EXPECT_EQ(flow.status(), "stubborn (pid " + std::to_string(stubborn.pid()) +
                                 ") was asked to end and is still running");
    EXPECT_FALSE(flow.tick(200)) << "let go: nothing more is looked at or sent";
    EXPECT_EQ(stubborn.ended_by(), 0);
  }
}

TEST(EndFlow, RowsThatMayNotBeEndedAndAPidTakenSinceSayWhyAndSendNothing) {
  EndableChild child;
  const VramUser row = live_row(child.pid());
  const std::string pid = std::to_string(child.pid());
  VramUser reused = row;
  reused.start_time += 1;
  const struct {
    const char* what;
    VramUser row;
    SnapshotOrigin origin;
    bool asked;
    std::string status;
  } cases[] = {
      {"the example's", row, SnapshotOrigin::example, false,
       "the example data's processes cannot be ended"},
      {"this program", live_row(getpid()), SnapshotOrigin::live, false,
       read_process_name(getpid(), "/proc") + " (pid " + std::to_string(getpid()) +
           ") cannot be ended from here"},
      {"a pid taken since", reused, SnapshotOrigin::live, true,
       "pid " + pid + " is no longer worker (another process has it now): nothing was sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EndFlow flow;
    flow.ask(c.row, c.origin, {});
    EXPECT_EQ(flow.dialog().open, c.asked);
    flow.press_first(0);
    EXPECT_FALSE(flow.dialog().open);
    EXPECT_EQ(flow.status(), c.status);
    EXPECT_TRUE(flow.status_warns());
  }
  EXPECT_EQ(child.ended_by(), 0);
}

// A group row stands for every member: neither Delete nor the button ends one of them with the
// group's memory in the question. Ungrouped again, each member is offered as itself.
TEST_F(EndProcessWindow, AGroupRowIsNotOfferedForEnding) {
  EndableChild first, second;
  ASSERT_GT(first.pid(), 0);
  ASSERT_GT(second.pid(), 0);
  w().show(snapshot_of({live_row(first.pid()), live_row(second.pid())}), 10);
  w().cycle_group();  // by user: both children are this user's
  ASSERT_EQ(w().table_view().size(), 1u);
  ASSERT_EQ(w().table_view().processes(0), 2u);
  EXPECT_FALSE(w().end_button->enabled);
  press(XK_Delete);
  EXPECT_FALSE(w().dialog().is_open());
  w().end_button->activate();
  EXPECT_FALSE(w().dialog().is_open());
  w().show(snapshot_of({live_row(first.pid()), live_row(second.pid())}), 10);  // a refresh
  EXPECT_FALSE(w().end_button->enabled);
  while (w().table_view().group() != GroupKey::none) w().cycle_group();
  EXPECT_TRUE(w().end_button->enabled);
  press(XK_Delete);
  EXPECT_TRUE(w().dialog().is_open());
  press(XK_Escape);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(first.ended_by(), 0);
  EXPECT_EQ(second.ended_by(), 0);
}

TEST(EndProcess, APidWhoseStartTimeChangedIsRefusedAndNothingIsSent) {
  EndableChild child;
  ASSERT_GT(child.pid(), 0);
  EndTarget target = end_target(live_row(child.pid()));
  target.start_time += 1;  // as the process that had the pid at the snapshot would differ
  ProcessEnder ender;
  std::string message;
  EXPECT_FALSE(ender.end(target, message));
  EXPECT_EQ(message, "pid " + std::to_string(child.pid()) +
                         " is no longer worker (another process has it now): nothing was sent");
  EXPECT_FALSE(ender.holding());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(child.ended_by(), 0);

  // Gone since the snapshot.
  const pid_t gone = child.pid();
  kill(gone, SIGKILL);
  while (child.ended_by() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  target.start_time -= 1;
  EXPECT_FALSE(ender.end(target, message));
  EXPECT_EQ(message, "worker (pid " + std::to_string(gone) + ") has already ended");
}

// Another user's process, started through setpriv, signalled by a user who is neither root nor
// its owner: the message, and the process lives.
TEST(EndProcess, AnotherUsersProcessGetsTheMessageAndLives) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start processes as two other users";
  const pid_t target_pid = fork();
  if (target_pid == 0) {
    execlp("setpriv", "setpriv", "--reuid=65533", "--regid=65533", "--clear-groups", "sleep", "600",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(target_pid, 0);
  // Until setpriv has become sleep.
  for (int i = 0; i < 200; ++i) {
    if (read_process_name(target_pid, "/proc") == "sleep") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const EndTarget target = end_target(live_row(target_pid));
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t asker = fork();
  if (asker == 0) {
    close(report[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    ProcessEnder ender;
    std::string message;
    const bool sent = ender.end(target, message);
    message = (sent ? "sent: " : "") + message;
    (void)!write(report[1], message.data(), message.size());
    _exit(0);
  }
  close(report[1]);
  std::string said;
  char chunk[256];
  for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) > 0;) said.append(chunk, size_t(n));
  close(report[0]);
  waitpid(asker, nullptr, 0);
  EXPECT_EQ(said, "sleep belongs to " + target.user + ": run as root or as " + target.user);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(waitpid(target_pid, nullptr, WNOHANG), 0) << "the process was ended";
  kill(target_pid, SIGKILL);
  waitpid(target_pid, nullptr, 0);
}

}  // namespace
