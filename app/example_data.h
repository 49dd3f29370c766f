// Five made-up processes, so the window can be seen working without a GPU.
#pragma once

// The "Show example data" handler: fills the rows, prints the table and the self-test line.
void show_example_data();
