// The snapshot of the processes that hold GPU memory.
#pragma once

// Replaces the rows, prints the table and hands the result to the window.
void do_snapshot();
