#include "snapshot.h"

#include "main_window.h"

void do_snapshot() {}
