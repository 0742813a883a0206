// Registry partitions (not built yet: entry points only).
#include "registry/registry.h"

const registry_header default_reg = {};
int writeregistry(const char *, const char *, const void *, int, int) { return -1; }
int write_registry(const char *, const void *, int) { return -1; }
int write_hwinfo(const char *, const void *, int) { return -1; }
int readregistry(const char *, const char *, void *, int, int) { return -1; }
int read_registry(const char *, void *, int) { return -1; }
int read_hwinfo(const char *, void *, int) { return -1; }
