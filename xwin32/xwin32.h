// The subset of the Xlib interface that vramtally and Quorvel use, implemented on Win32 and GDI.
// Types, members and constants keep the published Xlib names, orders and values; on 64-bit
// Windows `long` is 32 bits, so every XID is a 32-bit value. No Windows header is included here:
// the backend's own state lives in internal.h.
#pragma once

#include <cstddef>

// [SECTION] Basic types

typedef unsigned long XID;
typedef XID Window;
typedef XID Drawable;
typedef XID Pixmap;
typedef XID Font;
typedef XID Colormap;
typedef XID Cursor;
typedef XID GContext;
typedef XID KeySym;
typedef unsigned long Atom;
typedef unsigned long VisualID;
typedef unsigned long Time;
typedef unsigned char KeyCode;
typedef char* XPointer;
typedef int Bool;
typedef int Status;

#define True 1
#define False 0
#define None 0L
#define ParentRelative 1L
#define CopyFromParent 0L
#define PointerWindow 0L
#define InputFocus 1L
#define PointerRoot 1L
#define AnyPropertyType 0L
#define AnyKey 0L
#define AnyButton 0L
#define AllTemporary 0L
#define CurrentTime 0L
#define NoSymbol 0L
#define AllPlanes ((unsigned long)~0L)

// The one visual of the backend. No extension-data hook, so a Display's address is its Visual's.
typedef struct {
  VisualID visualid;
  int c_class;
  unsigned long red_mask, green_mask, blue_mask;
  int bits_per_rgb;
  int map_entries;
} Visual;

struct _XDisplay;
typedef struct _XDisplay Display;
struct _XGC;
typedef struct _XGC* GC;
struct Screen;

// [SECTION] Event masks, modifiers and buttons

#define NoEventMask 0L
#define KeyPressMask (1L << 0)
#define KeyReleaseMask (1L << 1)
#define ButtonPressMask (1L << 2)
#define ButtonReleaseMask (1L << 3)
#define EnterWindowMask (1L << 4)
#define LeaveWindowMask (1L << 5)
#define PointerMotionMask (1L << 6)
#define PointerMotionHintMask (1L << 7)
#define Button1MotionMask (1L << 8)
#define Button2MotionMask (1L << 9)
#define Button3MotionMask (1L << 10)
#define Button4MotionMask (1L << 11)
#define Button5MotionMask (1L << 12)
#define ButtonMotionMask (1L << 13)
#define KeymapStateMask (1L << 14)
#define ExposureMask (1L << 15)
#define VisibilityChangeMask (1L << 16)
#define StructureNotifyMask (1L << 17)
#define ResizeRedirectMask (1L << 18)
#define SubstructureNotifyMask (1L << 19)
#define SubstructureRedirectMask (1L << 20)
#define FocusChangeMask (1L << 21)
#define PropertyChangeMask (1L << 22)
#define ColormapChangeMask (1L << 23)
#define OwnerGrabButtonMask (1L << 24)

#define ShiftMask (1 << 0)
#define LockMask (1 << 1)
#define ControlMask (1 << 2)
#define Mod1Mask (1 << 3)
#define Mod2Mask (1 << 4)
#define Mod3Mask (1 << 5)
#define Mod4Mask (1 << 6)
#define Mod5Mask (1 << 7)
#define Button1Mask (1 << 8)
#define Button2Mask (1 << 9)
#define Button3Mask (1 << 10)
#define Button4Mask (1 << 11)
#define Button5Mask (1 << 12)
#define AnyModifier (1 << 15)

#define Button1 1
#define Button2 2
#define Button3 3
#define Button4 4
#define Button5 5

// [SECTION] Event types

#define KeyPress 2
#define KeyRelease 3
#define ButtonPress 4
#define ButtonRelease 5
#define MotionNotify 6
#define EnterNotify 7
#define LeaveNotify 8
#define FocusIn 9
#define FocusOut 10
#define KeymapNotify 11
#define Expose 12
#define GraphicsExpose 13
#define NoExpose 14
#define VisibilityNotify 15
#define CreateNotify 16
#define DestroyNotify 17
#define UnmapNotify 18
#define MapNotify 19
#define MapRequest 20
#define ReparentNotify 21
#define ConfigureNotify 22
#define ConfigureRequest 23
#define GravityNotify 24
#define ResizeRequest 25
#define CirculateNotify 26
#define CirculateRequest 27
#define PropertyNotify 28
#define SelectionClear 29
#define SelectionRequest 30
#define SelectionNotify 31
#define ColormapNotify 32
#define ClientMessage 33
#define MappingNotify 34
#define GenericEvent 35
#define LASTEvent 36

// [SECTION] Event structures

typedef struct {
  int type;
  unsigned long serial;
  Bool send_event;
  Display* display;
  Window window;
} XAnyEvent;

typedef struct {
  int type;
  unsigned long serial;
  Bool send_event;
  Display* display;
  Window window;
  Window root;
  Window subwindow;
  Time time;
  int x, y;
  int x_root, y_root;
  unsigned int state;
  unsigned int keycode;
  Bool same_screen;
} XKeyEvent;
typedef XKeyEvent XKeyPressedEvent;
typedef XKeyEvent XKeyReleasedEvent;

typedef struct {
  int type;
  unsigned long serial;
  Bool send_event;
  Display* display;
  Window window;
  Window root;
  Window subwindow;
  Time time;
  int x, y;
  int x_root, y_root;
  unsigned int state;
  unsigned int button;
  Bool same_screen;
} XButtonEvent;
typedef XButtonEvent XButtonPressedEvent;
typedef XButtonEvent XButtonReleasedEvent;

typedef struct {
  int type;
  unsigned long serial;
  Bool send_event;
  Display* display;
  Window window;
  Window root;
  Window subwindow;
  Time time;
  int x, y;
  int x_root, y_root;
  unsigned int state;
  char is_hint;
  Bool same_screen;
} XMotionEvent;
typedef XMotionEvent XPointerMovedEvent;

typedef struct {
  int type;
  unsigned long serial;
  Bool send_event;
  Display* display;
  Window window;
  Window root;
  Window subwindow;
  Time time;
  int x, y;
  int x_root, y_root;
  int mode;
  int detail;
  Bool same_screen;
  Bool focus;
  unsigned int state;
} XCrossingEvent;

typedef struct {
  int type;
  unsigned long serial;
  Bool send_event;
  Display* display;
  Window window;
  int mode;
  int detail;
} XFocusChangeEvent;

typedef struct {
  int type;
  unsigned long serial;
  Bool send_event;
  Display* display;
  Window window;
  int x, y;
  int width, height;
  int count;
} XExposeEvent;

typedef struct {
  int type;
  unsigned long serial;
  Bool send_event;
  Display* display;
  Drawable drawable;
  int x, y;
  int width, height;
  int count;
  int major_code;
  int minor_code;
} XGraphicsExposeEvent;

typedef struct {
  int type;
  unsigned long serial;
  Bool send_event;
  Display* display;
  Drawable drawable;
  int major_code;
  int minor_code;
} XNoExposeEvent;

typedef struct {
  int type;
  unsigned long serial;
  Bool send_event;
  Display* display;
  Window event;
  Window window;
} XDestroyWindowEvent;

typedef struct {
  int type;
  unsigned long serial;
  Bool send_event;
  Display* display;
  Window event;
  Window window;
  Bool from_configure;
} XUnmapEvent;

typedef struct {
  int type;
  unsigned long serial;
  Bool send_event;
  Display* display;
  Window event;
  Window window;
  Bool override_redirect;
} XMapEvent;

typedef struct {
  int type;
  unsigned long serial;
  Bool send_event;
  Display* display;
  Window event;
  Window window;
  int x, y;
  int width, height;
  int border_width;
  Window above;
  Bool override_redirect;
} XConfigureEvent;

typedef struct {
  int type;
  unsigned long serial;
  Bool send_event;
  Display* display;
  Window window;
  Atom atom;
  Time time;
  int state;
} XPropertyEvent;

typedef struct {
  int type;
  unsigned long serial;
  Bool send_event;
  Display* display;
  Window window;
  Atom message_type;
  int format;
  union {
    char b[20];
    short s[10];
    long l[5];
  } data;
} XClientMessageEvent;

typedef struct {
  int type;
  unsigned long serial;
  Bool send_event;
  Display* display;
  Window window;
  int request;
  int first_keycode;
  int count;
} XMappingEvent;

typedef union _XEvent {
  int type;
  XAnyEvent xany;
  XKeyEvent xkey;
  XButtonEvent xbutton;
  XMotionEvent xmotion;
  XCrossingEvent xcrossing;
  XFocusChangeEvent xfocus;
  XExposeEvent xexpose;
  XGraphicsExposeEvent xgraphicsexpose;
  XNoExposeEvent xnoexpose;
  XDestroyWindowEvent xdestroywindow;
  XUnmapEvent xunmap;
  XMapEvent xmap;
  XConfigureEvent xconfigure;
  XPropertyEvent xproperty;
  XClientMessageEvent xclient;
  XMappingEvent xmapping;
  long pad[24];
} XEvent;

// [SECTION] Windows and their attributes

#define IsUnmapped 0
#define IsUnviewable 1
#define IsViewable 2

#define StaticGray 0
#define GrayScale 1
#define StaticColor 2
#define PseudoColor 3
#define TrueColor 4
#define DirectColor 5

typedef struct {
  int x, y;
  int width, height;
  int border_width;
  int depth;
  Visual* visual;
  Window root;
  int c_class;
  int bit_gravity;
  int win_gravity;
  int backing_store;
  unsigned long backing_planes;
  unsigned long backing_pixel;
  Bool save_under;
  Colormap colormap;
  Bool map_installed;
  int map_state;
  long all_event_masks;
  long your_event_mask;
  long do_not_propagate_mask;
  Bool override_redirect;
  Screen* screen;
} XWindowAttributes;

#define USPosition (1L << 0)
#define USSize (1L << 1)
#define PPosition (1L << 2)
#define PSize (1L << 3)
#define PMinSize (1L << 4)
#define PMaxSize (1L << 5)
#define PResizeInc (1L << 6)
#define PAspect (1L << 7)
#define PBaseSize (1L << 8)
#define PWinGravity (1L << 9)

typedef struct {
  long flags;
  int x, y;
  int width, height;
  int min_width, min_height;
  int max_width, max_height;
  int width_inc, height_inc;
  struct {
    int x;
    int y;
  } min_aspect, max_aspect;
  int base_width, base_height;
  int win_gravity;
} XSizeHints;

// [SECTION] Graphics contexts and geometry

#define GXclear 0x0
#define GXand 0x1
#define GXandReverse 0x2
#define GXcopy 0x3
#define GXandInverted 0x4
#define GXnoop 0x5
#define GXxor 0x6
#define GXor 0x7
#define GXnor 0x8
#define GXequiv 0x9
#define GXinvert 0xa
#define GXorReverse 0xb
#define GXcopyInverted 0xc
#define GXorInverted 0xd
#define GXnand 0xe
#define GXset 0xf

#define LineSolid 0
#define LineOnOffDash 1
#define LineDoubleDash 2

#define CapNotLast 0
#define CapButt 1
#define CapRound 2
#define CapProjecting 3

#define JoinMiter 0
#define JoinRound 1
#define JoinBevel 2

#define FillSolid 0
#define FillTiled 1
#define FillStippled 2
#define FillOpaqueStippled 3

#define EvenOddRule 0
#define WindingRule 1

#define ClipByChildren 0
#define IncludeInferiors 1

#define Unsorted 0
#define YSorted 1
#define YXSorted 2
#define YXBanded 3

#define CoordModeOrigin 0
#define CoordModePrevious 1

#define Complex 0
#define Nonconvex 1
#define Convex 2

#define ArcChord 0
#define ArcPieSlice 1

#define GCFunction (1L << 0)
#define GCPlaneMask (1L << 1)
#define GCForeground (1L << 2)
#define GCBackground (1L << 3)
#define GCLineWidth (1L << 4)
#define GCLineStyle (1L << 5)
#define GCCapStyle (1L << 6)
#define GCJoinStyle (1L << 7)
#define GCFillStyle (1L << 8)
#define GCFillRule (1L << 9)
#define GCTile (1L << 10)
#define GCStipple (1L << 11)
#define GCTileStipXOrigin (1L << 12)
#define GCTileStipYOrigin (1L << 13)
#define GCFont (1L << 14)
#define GCSubwindowMode (1L << 15)
#define GCGraphicsExposures (1L << 16)
#define GCClipXOrigin (1L << 17)
#define GCClipYOrigin (1L << 18)
#define GCClipMask (1L << 19)
#define GCDashOffset (1L << 20)
#define GCDashList (1L << 21)
#define GCArcMode (1L << 22)

typedef struct {
  int function;
  unsigned long plane_mask;
  unsigned long foreground;
  unsigned long background;
  int line_width;
  int line_style;
  int cap_style;
  int join_style;
  int fill_style;
  int fill_rule;
  int arc_mode;
  Pixmap tile;
  Pixmap stipple;
  int ts_x_origin;
  int ts_y_origin;
  Font font;
  int subwindow_mode;
  Bool graphics_exposures;
  int clip_x_origin;
  int clip_y_origin;
  Pixmap clip_mask;
  int dash_offset;
  char dashes;
} XGCValues;

typedef struct {
  short x, y;
} XPoint;

typedef struct {
  short x1, y1, x2, y2;
} XSegment;

typedef struct {
  short x, y;
  unsigned short width, height;
} XRectangle;

typedef struct {
  short x, y;
  unsigned short width, height;
  short angle1, angle2;
} XArc;

// [SECTION] Fonts

#define FontLeftToRight 0
#define FontRightToLeft 1

// The bounds are plain ints here (the backend fills them from GDI metrics).
typedef struct {
  int lbearing;
  int rbearing;
  int width;
  int ascent;
  int descent;
  int attributes;
} XCharStruct;

typedef struct {
  Atom name;
  unsigned long card32;
} XFontProp;

typedef struct {
  Font fid;
  unsigned direction;
  unsigned min_char_or_byte2;
  unsigned max_char_or_byte2;
  unsigned min_byte1;
  unsigned max_byte1;
  Bool all_chars_exist;
  unsigned default_char;
  int n_properties;
  XFontProp* properties;
  XCharStruct min_bounds;
  XCharStruct max_bounds;
  XCharStruct* per_char;
  int ascent;
  int descent;
} XFontStruct;

// [SECTION] Colours and images

#define DoRed (1 << 0)
#define DoGreen (1 << 1)
#define DoBlue (1 << 2)

typedef struct {
  unsigned long pixel;
  unsigned short red, green, blue;
  char flags;
  char pad;
} XColor;

#define XYBitmap 0
#define XYPixmap 1
#define ZPixmap 2

#define LSBFirst 0
#define MSBFirst 1

// The function table stays null: XGetPixel, XPutPixel and XDestroyImage are plain functions.
typedef struct _XImage {
  int width, height;
  int xoffset;
  int format;
  char* data;
  int byte_order;
  int bitmap_unit;
  int bitmap_bit_order;
  int bitmap_pad;
  int depth;
  int bytes_per_line;
  int bits_per_pixel;
  unsigned long red_mask;
  unsigned long green_mask;
  unsigned long blue_mask;
  XPointer obdata;
  struct funcs {
    struct _XImage* (*create_image)(Display*, Visual*, unsigned int, int, int, char*, unsigned int,
                                    unsigned int, int, int);
    int (*destroy_image)(struct _XImage*);
    unsigned long (*get_pixel)(struct _XImage*, int, int);
    int (*put_pixel)(struct _XImage*, int, int, unsigned long);
    struct _XImage* (*sub_image)(struct _XImage*, int, int, unsigned int, unsigned int);
    int (*add_pixel)(struct _XImage*, long);
  } f;
} XImage;

// [SECTION] Keyboard

typedef struct {
  XPointer compose_ptr;
  int chars_matched;
} XComposeStatus;

#define XK_BackSpace 0xff08
#define XK_Tab 0xff09
#define XK_Return 0xff0d
#define XK_Escape 0xff1b
#define XK_Delete 0xffff
#define XK_Home 0xff50
#define XK_Left 0xff51
#define XK_Up 0xff52
#define XK_Right 0xff53
#define XK_Down 0xff54
#define XK_Prior 0xff55
#define XK_Page_Up 0xff55
#define XK_Next 0xff56
#define XK_Page_Down 0xff56
#define XK_End 0xff57
#define XK_Insert 0xff63
#define XK_KP_Enter 0xff8d
#define XK_KP_Multiply 0xffaa
#define XK_KP_Add 0xffab
#define XK_KP_Subtract 0xffad
#define XK_KP_Decimal 0xffae
#define XK_KP_Divide 0xffaf
#define XK_KP_0 0xffb0
#define XK_KP_1 0xffb1
#define XK_KP_2 0xffb2
#define XK_KP_3 0xffb3
#define XK_KP_4 0xffb4
#define XK_KP_5 0xffb5
#define XK_KP_6 0xffb6
#define XK_KP_7 0xffb7
#define XK_KP_8 0xffb8
#define XK_KP_9 0xffb9
#define XK_F1 0xffbe
#define XK_F2 0xffbf
#define XK_F3 0xffc0
#define XK_F4 0xffc1
#define XK_F5 0xffc2
#define XK_F6 0xffc3
#define XK_F7 0xffc4
#define XK_F8 0xffc5
#define XK_F9 0xffc6
#define XK_F10 0xffc7
#define XK_F11 0xffc8
#define XK_F12 0xffc9
#define XK_Shift_L 0xffe1
#define XK_Shift_R 0xffe2
#define XK_Control_L 0xffe3
#define XK_Control_R 0xffe4
#define XK_Caps_Lock 0xffe5
#define XK_Alt_L 0xffe9
#define XK_Alt_R 0xffea
#define XK_ISO_Left_Tab 0xfe20
#define XK_space 0x0020
#define XK_slash 0x002f

// [SECTION] Display and general functions

Display* XOpenDisplay(const char* name);
int XCloseDisplay(Display* display);
Status XInitThreads(void);
void XLockDisplay(Display* display);
void XUnlockDisplay(Display* display);
unsigned long XNextRequest(Display* display);
Bool XQueryExtension(Display* display, const char* name, int* major_opcode, int* first_event,
                     int* first_error);
int XFree(void* data);
void XSetWMNormalHints(Display* display, Window w, XSizeHints* hints);

// Stand-ins for the Xlib macros of the same name without the prefix.
int QVXDefaultScreen(Display* display);
Window QVXRootWindow(Display* display, int screen);
unsigned long QVXBlackPixel(Display* display, int screen);
unsigned long QVXWhitePixel(Display* display, int screen);
int QVXDefaultDepth(Display* display, int screen);
Visual* QVXDefaultVisual(Display* display, int screen);
GC QVXDefaultGC(Display* display, int screen);
Colormap QVXDefaultColormap(Display* display, int screen);
int QVXDisplayWidth(Display* display, int screen);
int QVXDisplayHeight(Display* display, int screen);
// Sleeps until a window message arrives or `timeout_ms` passes (negative: no limit).
void QVXWaitForInput(Display* display, int timeout_ms);

// [SECTION] Window functions

Window XCreateSimpleWindow(Display* display, Window parent, int x, int y, unsigned int width,
                           unsigned int height, unsigned int border_width, unsigned long border,
                           unsigned long background);
int XMapWindow(Display* display, Window w);
int XUnmapWindow(Display* display, Window w);
int XDestroyWindow(Display* display, Window w);
int XStoreName(Display* display, Window w, const char* name);
int XSelectInput(Display* display, Window w, long event_mask);
Status XSetWMProtocols(Display* display, Window w, Atom* protocols, int count);
Status XGetWindowAttributes(Display* display, Window w, XWindowAttributes* attributes);
Status XGetGeometry(Display* display, Drawable d, Window* root, int* x, int* y, unsigned int* width,
                    unsigned int* height, unsigned int* border_width, unsigned int* depth);
int XResizeWindow(Display* display, Window w, unsigned int width, unsigned int height);
int XMoveWindow(Display* display, Window w, int x, int y);
int XMoveResizeWindow(Display* display, Window w, int x, int y, unsigned int width,
                      unsigned int height);
int XRaiseWindow(Display* display, Window w);
int XSetWindowBackground(Display* display, Window w, unsigned long background_pixel);
int XClearWindow(Display* display, Window w);
int XClearArea(Display* display, Window w, int x, int y, unsigned int width, unsigned int height,
               Bool exposures);

// [SECTION] Presentation, events and atoms

int XFlush(Display* display);
int XSync(Display* display, Bool discard);
int XPending(Display* display);
int XNextEvent(Display* display, XEvent* event);
int XPeekEvent(Display* display, XEvent* event);
Bool XCheckTypedEvent(Display* display, int event_type, XEvent* event);
Bool XCheckMaskEvent(Display* display, long event_mask, XEvent* event);
Atom XInternAtom(Display* display, const char* name, Bool only_if_exists);
char* XGetAtomName(Display* display, Atom atom);

// [SECTION] Pixmaps, graphics contexts and drawing

Pixmap XCreatePixmap(Display* display, Drawable d, unsigned int width, unsigned int height,
                     unsigned int depth);
Pixmap XCreateBitmapFromData(Display* display, Drawable d, const char* data, unsigned int width,
                             unsigned int height);
int XFreePixmap(Display* display, Pixmap pixmap);

GC XCreateGC(Display* display, Drawable d, unsigned long valuemask, XGCValues* values);
int XChangeGC(Display* display, GC gc, unsigned long valuemask, XGCValues* values);
int XFreeGC(Display* display, GC gc);
int XSetForeground(Display* display, GC gc, unsigned long foreground);
int XSetBackground(Display* display, GC gc, unsigned long background);
int XSetFont(Display* display, GC gc, Font font);
int XSetFunction(Display* display, GC gc, int function);
int XSetLineAttributes(Display* display, GC gc, unsigned int line_width, int line_style,
                       int cap_style, int join_style);
int XSetClipMask(Display* display, GC gc, Pixmap pixmap);
int XSetClipOrigin(Display* display, GC gc, int clip_x_origin, int clip_y_origin);
int XSetClipRectangles(Display* display, GC gc, int clip_x_origin, int clip_y_origin,
                       XRectangle* rectangles, int n, int ordering);

int XDrawPoint(Display* display, Drawable d, GC gc, int x, int y);
int XDrawPoints(Display* display, Drawable d, GC gc, XPoint* points, int npoints, int mode);
int XDrawLine(Display* display, Drawable d, GC gc, int x1, int y1, int x2, int y2);
int XDrawLines(Display* display, Drawable d, GC gc, XPoint* points, int npoints, int mode);
int XDrawRectangle(Display* display, Drawable d, GC gc, int x, int y, unsigned int width,
                   unsigned int height);
int XDrawRectangles(Display* display, Drawable d, GC gc, XRectangle* rectangles, int nrectangles);
int XFillRectangle(Display* display, Drawable d, GC gc, int x, int y, unsigned int width,
                   unsigned int height);
int XFillRectangles(Display* display, Drawable d, GC gc, XRectangle* rectangles, int nrectangles);
int XDrawArc(Display* display, Drawable d, GC gc, int x, int y, unsigned int width,
             unsigned int height, int angle1, int angle2);
int XFillArc(Display* display, Drawable d, GC gc, int x, int y, unsigned int width,
             unsigned int height, int angle1, int angle2);
int XFillPolygon(Display* display, Drawable d, GC gc, XPoint* points, int npoints, int shape,
                 int mode);
int XCopyArea(Display* display, Drawable src, Drawable dest, GC gc, int src_x, int src_y,
              unsigned int width, unsigned int height, int dest_x, int dest_y);

// [SECTION] Fonts and text

XFontStruct* XLoadQueryFont(Display* display, const char* name);
int XFreeFont(Display* display, XFontStruct* font_struct);
int XTextWidth(XFontStruct* font_struct, const char* string, int count);
int XDrawString(Display* display, Drawable d, GC gc, int x, int y, const char* string, int length);
int XDrawImageString(Display* display, Drawable d, GC gc, int x, int y, const char* string,
                     int length);

// [SECTION] Colours, images and keyboard lookup

Status XAllocColor(Display* display, Colormap colormap, XColor* color);
int XQueryColor(Display* display, Colormap colormap, XColor* color);
Status XAllocNamedColor(Display* display, Colormap colormap, const char* name, XColor* screen_def,
                        XColor* exact_def);

XImage* XCreateImage(Display* display, Visual* visual, unsigned int depth, int format, int offset,
                     char* data, unsigned int width, unsigned int height, int bitmap_pad,
                     int bytes_per_line);
int XDestroyImage(XImage* image);
unsigned long XGetPixel(XImage* image, int x, int y);
int XPutPixel(XImage* image, int x, int y, unsigned long pixel);
XImage* XGetImage(Display* display, Drawable d, int x, int y, unsigned int width,
                  unsigned int height, unsigned long plane_mask, int format);
int XPutImage(Display* display, Drawable d, GC gc, XImage* image, int src_x, int src_y, int dest_x,
              int dest_y, unsigned int width, unsigned int height);

int XLookupString(XKeyEvent* event, char* buffer, int nbytes, KeySym* keysym_return,
                  XComposeStatus* status);
KeySym XLookupKeysym(XKeyEvent* event, int index);
const char* XKeysymToString(KeySym keysym);
KeySym XStringToKeysym(const char* string);

// [SECTION] Screen resolution
// The process is per-monitor DPI aware (its manifest says so): the monitor's DPI comes back as the
// one resource a client reads for it, "Xft.dpi:\t<dpi>\n", and the screen's width in millimetres
// follows from it.

const char* XResourceManagerString(Display* display);
int QVXDisplayWidthMM(Display* display, int screen);

// [SECTION] Xft and XRender subset
// The faces the framework opens by fontconfig pattern, drawn with GDI's ClearType output, and
// the compositing of premultiplied ARGB pictures with AlphaBlend.

typedef unsigned char FcChar8;
typedef unsigned int FcChar32;
typedef XID Picture;
typedef void* Region;

typedef struct {
  unsigned short red, green, blue, alpha;
} XRenderColor;

typedef struct {
  unsigned long pixel;
  XRenderColor color;
} XftColor;

typedef struct {
  unsigned short width, height;
  short x, y;
  short xOff, yOff;
} XGlyphInfo;

typedef struct _XftFont {
  int ascent;
  int descent;
  int height;
  int max_advance_width;
  void* charset;
  void* pattern;
} XftFont;

typedef struct _XftDraw XftDraw;

typedef struct {
  int id;
  int depth;
} XRenderPictFormat;

typedef struct {
  Pixmap clip_mask;
} XRenderPictureAttributes;

#define PictOpSrc 1
#define PictOpOver 3
#define PictStandardARGB32 0
#define CPClipMask (1 << 6)

XftFont* XftFontOpenName(Display* display, int screen, const char* name);
void XftFontClose(Display* display, XftFont* font);
void XftTextExtentsUtf8(Display* display, XftFont* font, const FcChar8* string, int len,
                        XGlyphInfo* extents);
XftDraw* XftDrawCreate(Display* display, Drawable drawable, Visual* visual, Colormap colormap);
void XftDrawDestroy(XftDraw* draw);
Bool XftDrawSetClip(XftDraw* draw, Region r);
Bool XftDrawSetClipRectangles(XftDraw* draw, int x_origin, int y_origin, const XRectangle* rects,
                              int n);
void XftDrawStringUtf8(XftDraw* draw, const XftColor* color, XftFont* font, int x, int y,
                       const FcChar8* string, int len);

Bool XRenderQueryExtension(Display* display, int* event_base, int* error_base);
XRenderPictFormat* XRenderFindStandardFormat(Display* display, int format);
XRenderPictFormat* XRenderFindVisualFormat(Display* display, const Visual* visual);
Picture XRenderCreatePicture(Display* display, Drawable drawable, const XRenderPictFormat* format,
                             unsigned long valuemask, const XRenderPictureAttributes* attributes);
void XRenderFreePicture(Display* display, Picture picture);
void XRenderChangePicture(Display* display, Picture picture, unsigned long valuemask,
                          const XRenderPictureAttributes* attributes);
void XRenderSetPictureClipRectangles(Display* display, Picture picture, int x_origin, int y_origin,
                                     const XRectangle* rects, int n);
void XRenderComposite(Display* display, int op, Picture src, Picture mask, Picture dst, int src_x,
                      int src_y, int mask_x, int mask_y, int dst_x, int dst_y, unsigned int width,
                      unsigned int height);
void XRenderFillRectangle(Display* display, int op, Picture dst, const XRenderColor* color, int x,
                          int y, unsigned int width, unsigned int height);

// [SECTION] Child processes
// A registry of child processes by id, for framework code that starts and polls its own children.
// `process` is the Win32 process handle; the registry owns it from now on.

void qv_win32_register_child(int pid, void* process);
// -1 when pid is not registered (or its state cannot be read), 0 while it runs, else pid with
// *status = exit code & 0xff; the entry is then removed and its handle closed.
int qv_win32_child_exited(int pid, int* status);
// 0 when the child was terminated (exit code 1), -1 otherwise.
int qv_win32_kill_child(int pid);
