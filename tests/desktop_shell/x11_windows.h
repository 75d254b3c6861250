#pragma once
// What the X display shows, asked apart from the tests (Xlib's macros clash with GoogleTest's names).
namespace vuvo::testing {
// The mapped top-level windows of the default display whose name is `title`.
int mapped_windows_titled(const char* title);
}  // namespace vuvo::testing
