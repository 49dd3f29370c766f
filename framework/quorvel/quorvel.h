// Umbrella header: an application includes this one file to get the whole framework.
#pragma once

#include "xlib.h"
#include "themes.h"
#include "options.h"
#include "png.h"
#include "csv_log.h"
#include "runtime.h"
