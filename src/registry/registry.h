// Registry partitions: named byte strings in an MD5-sealed flash partition.
#pragma once

#include <cstdint>

struct registry_entry {
    char name[16];
    int32_t capacity;
    int32_t used;
};

struct registry_header {
    char magic[4];
    unsigned char digest[16];
    registry_entry entries[8];
};
static_assert(sizeof(registry_entry) == 24);
static_assert(sizeof(registry_header) == 212);

extern const registry_header default_reg;

int writeregistry(const char *dev, const char *name, const void *data, int len, int base);
int write_registry(const char *name, const void *data, int len);
int write_hwinfo(const char *name, const void *data, int len);
int readregistry(const char *dev, const char *name, void *buf, int size, int base);
int read_registry(const char *name, void *buf, int size);
int read_hwinfo(const char *name, void *buf, int size);
