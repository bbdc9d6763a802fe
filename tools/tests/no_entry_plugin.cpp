// A loadable library that is not a device plug-in: it exports no get_providers.
extern "C" __attribute__((visibility("default"))) int zne_host_not_a_plugin() {
  return 1;
}
