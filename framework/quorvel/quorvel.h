// Umbrella header: an application includes this one file to get the whole framework.
#pragma once

#include "xlib.h"
#include "themes.h"
#include "options.h"
#include "widgets/label.h"
#include "widgets/button.h"
#include "widgets/entry.h"
#include "widgets/list_view.h"
