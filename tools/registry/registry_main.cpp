// uisvr-registry: lists, reads and writes the entries of the registry
// partitions, and gets, sets and unsets keys of the configuration text.
#include "registry_tool.h"

int main(int argc, char **argv) { return registry_tool_main(argc, argv); }
