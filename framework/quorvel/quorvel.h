// Umbrella header: an application includes this one file to get the whole framework.
#pragma once

// In the order the headers build on each other, the platform first.
// clang-format off
#include "xlib.h"
#include "os.h"
#include "themes.h"
#include "options.h"
#include "files.h"
#include "png.h"
#include "csv_log.h"
#include "runtime.h"
#include "units.h"
#include "pen.h"
#include "utf8.h"
#include "text.h"
#include "caches.h"
#include "style.h"
#include "cards.h"
#include "retained.h"
#include "damage.h"
#include "draw.h"
#include "widgets/label.h"
#include "widgets/button.h"
#include "widgets/entry.h"
#include "widgets/list_view.h"
#include "widgets/dialog.h"
// clang-format on
