// Asks the top-level window with the given title to close, as a window manager's
// close button does (WM_DELETE_WINDOW). Exit status 0 when a window was asked.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>

static int has_title(Display* d, Window w, const char* title) {
  char* name = NULL;
  int match = XFetchName(d, w, &name) && name && strcmp(name, title) == 0;
  if (name) XFree(name);
  return match;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: close_window TITLE\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) return 2;
  Window root = DefaultRootWindow(d), parent, *children = NULL;
  unsigned int n = 0;
  XQueryTree(d, root, &root, &parent, &children, &n);
  int asked = 0;
  Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  for (unsigned int i = 0; i < n; ++i) {
    if (!has_title(d, children[i], argv[1])) continue;
    XEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = children[i];
    ev.xclient.message_type = protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = (long)del;
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, children[i], False, NoEventMask, &ev);
    asked = 1;
  }
  if (children) XFree(children);
  XCloseDisplay(d);
  return asked ? 0 : 1;
}
