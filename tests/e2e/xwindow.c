// A window manager's view of the top-level window with a given title, for the
// end-to-end tests:
//   xwindow info TITLE   prints "x y width height min_width min_height icon_width icon_height"
//   xwindow key TITLE K  sends Ctrl+K (K: plus, minus or 0) to the window
//   xwindow close TITLE  asks the window to close (WM_DELETE_WINDOW)
// Exit status 0 when the window was found.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <string.h>

static Window find(Display* d, const char* title) {
  Window root = DefaultRootWindow(d), parent, *children = NULL, found = 0;
  unsigned int n = 0;
  XQueryTree(d, root, &root, &parent, &children, &n);
  for (unsigned int i = 0; i < n && !found; ++i) {
    // GTK's hidden leader window carries the application name too: only a mapped
    // window counts.
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    char* name = NULL;
    if (XFetchName(d, children[i], &name) && name && strcmp(name, title) == 0) found = children[i];
    if (name) XFree(name);
  }
  if (children) XFree(children);
  return found;
}

static void info(Display* d, Window w) {
  XWindowAttributes a;
  XGetWindowAttributes(d, w, &a);
  XSizeHints hints;
  long supplied = 0;
  int min_w = 0, min_h = 0;
  if (XGetWMNormalHints(d, w, &hints, &supplied) && (hints.flags & PMinSize)) {
    min_w = hints.min_width;
    min_h = hints.min_height;
  }
  // _NET_WM_ICON: width, height, then pixels, per image; report the first.
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = NULL;
  long icon_w = 0, icon_h = 0;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_ICON", False), 0, 2, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data && count == 2) {
    icon_w = ((long*)data)[0];
    icon_h = ((long*)data)[1];
  }
  if (data) XFree(data);
  printf("%d %d %d %d %d %d %ld %ld\n", a.x, a.y, a.width, a.height, min_w, min_h, icon_w, icon_h);
}

// Real key presses through the XTest extension: synthetic events would be ignored
// by the toolkit.
static void key(Display* d, Window w, const char* which) {
  KeySym sym = strcmp(which, "plus") == 0 ? XK_KP_Add : strcmp(which, "minus") == 0 ? XK_KP_Subtract : XK_0;
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L), k = XKeysymToKeycode(d, sym);
  XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(d, k, True, CurrentTime);
  XTestFakeKeyEvent(d, k, False, CurrentTime);
  XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
  XSync(d, False);
}

static void close_window(Display* d, Window w) {
  XEvent ev;
  memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: xwindow info|key|close TITLE [KEY]\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) return 2;
  Window w = find(d, argv[2]);
  if (w) {
    if (strcmp(argv[1], "info") == 0) info(d, w);
    if (strcmp(argv[1], "key") == 0 && argc == 4) key(d, w, argv[3]);
    if (strcmp(argv[1], "close") == 0) close_window(d, w);
  }
  XCloseDisplay(d);
  return w ? 0 : 1;
}
