// Which interface a run shows, and the one way into it. The window and the terminal interface
// live in vramtally-ui on Linux, so that the modes without a screen load none of the X, font and
// curses libraries; vramtally hands those runs over to it.
#pragma once

#include <string>

#include <quorvel/options.h>

#include "app_options.h"

enum class Interface { none, terminal, default_terminal, window };

// None for --listen, --once and --headless; the terminal for --tui, or by default without a
// display on a terminal (not with --screenshot); the window otherwise.
Interface chosen_interface(const QvOptions& common, const AppOptions& app);

// Whether the terminal interface is the one to start without --tui: no display to open
// (DISPLAY unset) and a terminal on standard input and output. Never on Windows, whose consoles
// are not curses terminals.
bool terminal_is_default();

// Makes the options the run's own: the theme, the render mode, the CSV log's proc tree, and the
// outputs checked; false with a sentence in `error` (exit status 2).
bool start_run(QvOptions& common, const AppOptions& app, std::string& error);

// Shows `interface` and returns the exit status. The program that has the window and the
// terminal runs it here; the one without them replaces itself with vramtally-ui (same pid,
// `argv` and environment) and returns only when it cannot: 1, with the reason said.
int run_interface(Interface interface, char** argv, QvOptions& common, const AppOptions& app);
