// Registry partitions: named byte strings in an MD5-sealed flash partition.
#pragma once

#include <cstddef>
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

// Writers serialise on an exclusive lock (flock) of the partition; a write
// waits for another holder at most the lock wait (registry_set_lock_wait; 2 s by default) and
// then fails. registry_lock holds the lock of dev for a read-modify-write
// that spans several calls, waiting at most wait_ms; the writes of this
// process to dev then need no lock of their own. Returns 0, or -1 with errno
// set (EWOULDBLOCK when the wait ran out).
int registry_lock(const char *dev, int wait_ms);
void registry_unlock();
void registry_set_lock_wait(int wait_ms);
// Tests: puts the globals of this module back to a fresh process's values
// (no lock held, the default wait).
void registry_reset_for_test();

// Reads and decodes the header of the registry at base on dev, without
// messages (but for a device that fails to tell its size). Returns 1 when it is sealed and its layout fits
// the partition, 0 when it is damaged (hdr still holds what was read), -1 when the device cannot be opened or
// read (errno tells why).
int registry_load_header(const char *dev, int base, registry_header *hdr);

// Configuration store reader for app_set_syscfg_reader: the text of the entry
// "syscfg" of /dev/syscfg; while the registry holds no readable entry, the
// text file of the framework's default store.
long registry_syscfg_reader(char *buf, size_t size);
