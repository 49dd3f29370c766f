// Five made-up processes on two made-up GPUs, so the window can be seen working without a GPU.
#pragma once

#include <string>

// The "Show example data" handler: fills the rows and devices, prints the table and the
// self-test line.
void show_example_data();
// The made-up command line of an example process, "?" for any other pid.
std::string example_command_line(int pid);
