// Every program and subcommand answers --help on standard output with status
// 0, and --version with the project's version.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "sim_harness.h"
#include "uisvr_version.h"

namespace {

struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program (through the emulator in a cross build) with args, standard
// input from /dev/null.
run_result run(const std::string &program, const std::string &args) {
    simtest::temp_dir tmp;
    std::string out = tmp.path + "/out", err = tmp.path + "/err";
    std::string cmd =
        std::string(UISVR_RUN_PREFIX) + program + " " + args + " </dev/null >" + out + " 2>" + err;
    int st = system(cmd.c_str());
    run_result r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = simtest::read_file(out);
    r.err = simtest::read_file(err);
    return r;
}

struct program {
    const char *name;  // as --version names it
    const char *path;
};

const program programs[] = {
    {"uisvr", UISVR_BIN},
    {"uictl", UICTL_BIN},
    {"uisvr-registry", UISVR_REGISTRY_BIN},
    {"uisvr-sim", UISVR_SIM_BIN},
};

TEST(CommandLine, EveryProgramAnswersHelpAndVersion) {
    for (const program &p : programs) {
        SCOPED_TRACE(p.name);
        run_result h = run(p.path, "--help");
        EXPECT_EQ(h.status, 0);
        EXPECT_EQ(h.out.rfind("usage: ", 0), 0u) << h.out;
        EXPECT_NE(h.out.find("xample"), std::string::npos) << "no example in:\n" << h.out;
        EXPECT_EQ(h.err, "");

        run_result v = run(p.path, "--version");
        EXPECT_EQ(v.status, 0);
        EXPECT_EQ(v.out, std::string(p.name) + " " UISVR_VERSION_STRING "\n");
        EXPECT_EQ(v.err, "");
    }
}

TEST(CommandLine, EverySubcommandAnswersHelp) {
    struct {
        const char *path;
        const char *args;
        const char *usage;  // how its usage line starts
    } cases[] = {
        {UISVR_SIM_BIN, "init --help", "usage: uisvr-sim init"},
        {UISVR_SIM_BIN, "key --help", "usage: uisvr-sim key"},
        {UISVR_SIM_BIN, "png --help", "usage: uisvr-sim png"},
#if UISVR_SIM_SERVE  // target builds leave the browser simulator out
        {UISVR_SIM_BIN, "serve --help", "usage: uisvr-sim serve"},
#endif
        {UISVR_REGISTRY_BIN, "list --help", "usage: uisvr-registry"},
        {UISVR_REGISTRY_BIN, "set --help", "usage: uisvr-registry"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        run_result r = run(c.path, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
