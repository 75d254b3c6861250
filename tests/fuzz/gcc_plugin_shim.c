/* Loads AFL++'s GCC instrumentation plugin for a compiler whose build differs from the one the
 * plugin was built against only in its configuration text (a distribution rebuild of the same GCC
 * release: same base version, date stamp, phase and revision). The plugin's own check compares all
 * five; this passes it the configuration text it was built with and leaves the other four to it, so
 * a different GCC release is still refused. scripts/fuzz builds it with VUVO_PLUGIN_CONFIGURATION set
 * to the text found in the plugin. */
#include <dlfcn.h>
#include <stdio.h>

struct plugin_gcc_version {
  const char* basever;
  const char* datestamp;
  const char* devphase;
  const char* revision;
  const char* configuration_arguments;
};

int plugin_is_GPL_compatible;

int plugin_init(void* info, struct plugin_gcc_version* version) {
  void* plugin = dlopen(VUVO_REAL_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  if (!plugin) {
    fprintf(stderr, "gcc_plugin_shim: %s\n", dlerror());
    return 1;
  }
  int (*real_init)(void*, struct plugin_gcc_version*);
  *(void**)&real_init = dlsym(plugin, "plugin_init");
  if (!real_init) {
    fprintf(stderr, "gcc_plugin_shim: no plugin_init in " VUVO_REAL_PLUGIN "\n");
    return 1;
  }
  struct plugin_gcc_version same = *version;
  same.configuration_arguments = VUVO_PLUGIN_CONFIGURATION;
  return real_init(info, &same);
}
