#include "desktop_session/everyday_runtime.h"
