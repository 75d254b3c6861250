// The service program.
#include "entry/service_entry.h"
#include "platform/system_root.h"

// The root is read once here; run_service's result becomes the exit code.
int main() { return vuvo::entry::run_service({.root = vuvo::platform::system_root_from_environment()}); }
