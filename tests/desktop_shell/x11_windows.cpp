/*
 * Counts the windows directly under the X root that carry exactly the given title and are
 * viewable, so a test can check what is really on screen.
 */
#include "desktop_shell/x11_windows.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <cstring>

namespace vuvo::testing {

int mapped_windows_titled(const char* title) {
  GdkDisplay* gdk = gdk_display_get_default();
  Display* display = GDK_DISPLAY_XDISPLAY(gdk);
  // Windows of other clients may go away while they are asked about: their errors are expected.
  gdk_x11_display_error_trap_push(gdk);
  ::Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  int found = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) {
    gdk_x11_display_error_trap_pop_ignored(gdk);
    return 0;
  }
  for (unsigned i = 0; i < count; ++i) {
    char* name = nullptr;
    XWindowAttributes attributes{};
    // XFetchName and XGetWindowAttributes return 0 for a window that has gone, which then simply
    // does not count. A fetched name belongs to the caller, hence the XFree.
    if (XFetchName(display, children[i], &name) && name != nullptr) {
      if (std::strcmp(name, title) == 0 && XGetWindowAttributes(display, children[i], &attributes) &&
          attributes.map_state == IsViewable)
        ++found;
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  gdk_x11_display_error_trap_pop_ignored(gdk);
  return found;
}

}  // namespace vuvo::testing
