// Every global of the service, as the library's symbol table lists them, is
// the same after the fixture's reset as in a fresh process: a global that its
// module's reset leaves out is named here. The globals are found by name in
// the symbol table of this program (file-local ones under their source file's
// name) and compared byte for byte.
#include <elf.h>
#include <link.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "device/device.h"
#include "framework/framework.h"
#include "handset_fixture.h"
#include "registry/registry.h"

namespace {

// Globals whose bytes may differ after a reset, each with why that changes
// nothing a later test can see.
const std::map<std::string, std::string> not_reset = {
    {"_ZZ9getsyscfgPKcE4text", "the store's text, read again at every lookup before use"},
    {"_ZZN12_GLOBAL__N_14keepEPKcS1_E5slots",
     "getsyscfg's values kept per key so that the pointers it returned stay valid; the value given "
     "back is the one just read"},
};

struct global {
    std::string file;  // the source file of a file-local one, else empty
    std::string name;  // as in the symbol table
    size_t size;
};

// The data and zero-filled globals of the service's library (GLOBALS_LIST,
// written by nm at build time): per member object, its symbols.
std::vector<global> library_globals() {
    std::ifstream in(GLOBALS_LIST);
    std::vector<global> out;
    std::string member;
    for (std::string line; std::getline(in, line);) {
        if (line.size() > 3 && line.ends_with(".o:")) {
            member = line.substr(0, line.size() - 3);  // "framework.cpp"
            continue;
        }
        std::istringstream fields(line);
        std::string addr, size, type, name;
        if (!(fields >> addr >> size >> type >> name) || type.size() != 1 || !strchr("bBdD", type[0]))
            continue;
        if (name.starts_with("__") || name.starts_with("."))
            continue;  // the sanitizers' own
        if (name.starts_with("_ZGV"))
            continue;  // the guard of a function's static: set once it is built
        bool local = type[0] == 'b' || type[0] == 'd';
        out.push_back({local ? member : "", name, std::stoul(size, nullptr, 16)});
    }
    return out;
}

// The link-time address of each object symbol of this program, by (file of a
// local symbol or "", name).
std::map<std::pair<std::string, std::string>, uintptr_t> program_symbols() {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::string elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<std::pair<std::string, std::string>, uintptr_t> out;
    if (elf.size() < sizeof(ElfW(Ehdr)))
        return out;
    auto *eh = reinterpret_cast<const ElfW(Ehdr) *>(elf.data());
    auto *sh = reinterpret_cast<const ElfW(Shdr) *>(elf.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; i++) {
        if (sh[i].sh_type != SHT_SYMTAB)
            continue;
        auto *sym = reinterpret_cast<const ElfW(Sym) *>(elf.data() + sh[i].sh_offset);
        const char *str = elf.data() + sh[sh[i].sh_link].sh_offset;
        std::string file;
        for (size_t k = 0; k < sh[i].sh_size / sizeof(ElfW(Sym)); k++) {
            int type = ELF64_ST_TYPE(sym[k].st_info), bind = ELF64_ST_BIND(sym[k].st_info);
            if (type == STT_FILE)
                file = str + sym[k].st_name;
            else if (type == STT_OBJECT)
                out[{bind == STB_LOCAL ? file : "", str + sym[k].st_name}] = sym[k].st_value;
        }
    }
    return out;
}

struct snapshot {
    std::vector<std::pair<global, const unsigned char *>> where;
    std::vector<std::string> bytes;
};

snapshot fresh;  // taken before the first test

snapshot copy_bytes(const snapshot &from) {
    snapshot s{from.where, {}};
    for (auto &[g, p] : s.where)
        s.bytes.emplace_back(reinterpret_cast<const char *>(p), g.size);
    return s;
}

// Finds every global of the library in this program and copies its bytes,
// before any test has run.
class FreshState : public testing::Environment {
  public:
    void SetUp() override {
        auto symbols = program_symbols();
        auto anchor = symbols.find({"", "uisvr_server"});
        ASSERT_NE(anchor, symbols.end()) << "no symbol table in this program";
        intptr_t bias = reinterpret_cast<intptr_t>(&uisvr_server) - intptr_t(anchor->second);
        for (const global &g : library_globals()) {
            auto it = symbols.find({g.file, g.name});
            if (it == symbols.end())
                continue;  // not linked into this program
            fresh.where.push_back({g, reinterpret_cast<const unsigned char *>(it->second + bias)});
        }
        fresh = copy_bytes(fresh);
    }
};

[[maybe_unused]] testing::Environment *const env = testing::AddGlobalTestEnvironment(new FreshState);

using StateTest = simtest::HandsetTest;

// A session that touches every module: clients and their screens, menus and
// entries, keys with the Fcn window and the hold, icons, the registry's lock,
// the clock, the log level, the device hook; then the reset.
TEST_F(StateTest, ResetLeavesEveryGlobalAsAtStartUp) {
    ASSERT_GT(fresh.where.size(), 40u) << "the library's globals were not found";
    uiconn_record *a = connect();
    command(a, 'T', "disp\n<MHello\nnotify\n<MLeft     Right\n");
    command(a, 'B', std::string("\x03\x02", 2));
    uiconn_record *b = connect();
    command(b, 'M', "<ROne\nTwo\nThree\n");
    press("S");
    entry(b, MODE_ENTRY);
    press("12C");
    app_clock_advance(1000);
    press("h");  // the hold gesture, released 2 s later
    app_clock_advance(2000);
    uisvr_process_input(server, 0x03 | 0x80);
    press("z");  // the Fcn window, left to time out
    app_clock_advance(6000);
    pump();
    ASSERT_EQ(registry_lock("/dev/syscfg", 100), 0);
    app_set_log_level(2);
    dev_fail_nth(dev_call::any, 1000, EIO);
    hang_up(peer(a));
    pump();

    simtest::reset_service_state();
    snapshot now = copy_bytes(fresh);
    for (size_t i = 0; i < now.bytes.size(); i++) {
        const global &g = fresh.where[i].first;
        if (now.bytes[i] != fresh.bytes[i] && !not_reset.contains(g.name))
            ADD_FAILURE()
                << g.name << (g.file.empty() ? "" : " (" + g.file + ")")
                << " differs from a fresh process after the reset: its module's reset leaves it out";
    }
}

}  // namespace
