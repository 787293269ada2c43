// Focuses the top-level window with the given title and presses one key on it, as a
// user would (XTest); the key "-" only looks for the window. Exit status 0 when the
// window was found.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <string.h>

static Window find(Display* d, Window w, const char* title) {
  char* name = NULL;
  int match = XFetchName(d, w, &name) && name && strcmp(name, title) == 0;
  if (name) XFree(name);
  if (match) return w;
  Window root, parent, *children = NULL, found = 0;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  for (unsigned int i = 0; i < n && !found; ++i) found = find(d, children[i], title);
  if (children) XFree(children);
  return found;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: press_key TITLE KEYSYM\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) return 2;
  Window w = find(d, DefaultRootWindow(d), argv[1]);
  if (!w) {
    XCloseDisplay(d);
    return 1;
  }
  if (strcmp(argv[2], "-") == 0) {
    XCloseDisplay(d);
    return 0;
  }
  XRaiseWindow(d, w);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  KeyCode code = XKeysymToKeycode(d, XStringToKeysym(argv[2]));
  XTestFakeKeyEvent(d, code, True, 0);
  XTestFakeKeyEvent(d, code, False, 0);
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}
