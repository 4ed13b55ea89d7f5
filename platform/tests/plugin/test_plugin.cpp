// A small shared object the module tests load, query and unload.
extern "C" __attribute__((visibility("default"))) int orv_test_plugin_value() { return 42; }
