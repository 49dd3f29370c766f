/* What the soak needs of a window manager, for a shell script:
 *   xwm find TITLE [SECONDS]  prints the id of the mapped top-level window named TITLE
 *                             (waiting up to SECONDS, default 0); exit 1 when there is none
 *   xwm close ID              sends it WM_DELETE_WINDOW, as a window manager's close does
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* A window can vanish between listing and asking; that is an answer, not an error. */
static int ignore_errors(Display *d, XErrorEvent *e) {
  (void)d;
  (void)e;
  return 0;
}

static Window find_once(Display *d, const char *title) {
  Window root, parent, *children = NULL, found = 0;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    char *name = NULL;
    if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable &&
        XFetchName(d, children[i], &name) && name && strcmp(name, title) == 0)
      found = children[i];
    if (name) XFree(name);
  }
  if (children) XFree(children);
  return found;
}

int main(int argc, char **argv) {
  if (argc < 3 || (strcmp(argv[1], "find") != 0 && strcmp(argv[1], "close") != 0)) {
    fprintf(stderr, "usage: xwm find TITLE [SECONDS] | xwm close ID\n");
    return 64;
  }
  Display *d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "xwm: cannot open display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  int status = 0;
  if (strcmp(argv[1], "find") == 0) {
    double seconds = argc > 3 ? atof(argv[3]) : 0;
    struct timespec pause = {0, 20 * 1000 * 1000};
    Window w = 0;
    for (double waited = 0;; waited += 0.02) {
      if ((w = find_once(d, argv[2])) != 0 || waited >= seconds) break;
      nanosleep(&pause, NULL);
    }
    if (w)
      printf("%lu\n", (unsigned long)w);
    else
      status = 1;
  } else {
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = (Window)strtoul(argv[2], NULL, 0);
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
    XSync(d, False);
  }
  XCloseDisplay(d);
  return status;
}
