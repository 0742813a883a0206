// Every system call of the device layer failed in turn, under each workload
// of the service and of the registry tool: each run starts from a fresh
// handset, fails the nth call of one kind (EIO; ENOSPC for writes as well),
// and checks what a failure may leave: no crash and no sanitizer report; the
// failure reported with its system error; the service still serving a new
// client (or, at start-up, failing with a message); the registry holding the
// old or the new value. Power cuts before each write of the registry's
// workloads check the same for the partitions.
//
// Each run goes in a child process, so that a crash, an exit or a leaked
// descriptor ends with it; the checks of the tree are made by the parent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device/device.h"
#include "framework/framework.h"
#include "handset_fixture.h"
#include "registry/registry.h"
#include "registry_tool.h"
#include "reset/reset.h"
#include "sim_harness.h"
#include "uisvr/uisvr.h"

namespace {

using simtest::handset_level;

struct injection {
    dev_call kind;
    int err;
    const char *name;
};

// Every kind in turn fails every call of that kind in turn: together they
// fail each call of a workload once, and a run names the kind it failed.
const injection injections[] = {
    {dev_call::open, EIO, "open"},      {dev_call::close, EIO, "close"},
    {dev_call::read, EIO, "read"},      {dev_call::write, EIO, "write"},
    {dev_call::write, ENOSPC, "write"}, {dev_call::lseek, EIO, "lseek"},
    {dev_call::ioctl, EIO, "ioctl"},    {dev_call::sync, EIO, "sync"},
    {dev_call::rename, EIO, "rename"},  {dev_call::truncate, EIO, "truncate"},
    {dev_call::unlink, EIO, "unlink"},  {dev_call::stat, EIO, "stat"},
};

// A sync returns nothing: its failure is left unreported on purpose.
bool report_expected(dev_call kind) { return kind != dev_call::sync; }

struct sweep;

struct workload {
    const char *name;
    bool service;  // started (uisvr_init) before the run, not under the hook
    // Before the hook is armed.
    std::function<void(sweep &)> prepare;
    // Under the hook; 0 when the workload reports success.
    std::function<int(sweep &)> run;
    // The configuration text before and after the workload, for workloads
    // that write the registry; the partition must hold one of them: the new
    // one when the workload succeeded, the old one when it failed (either,
    // when its result does not tell).
    std::string old_text, new_text;
    bool result_tells = true;
    bool startup = false;  // the run is the start-up itself
};

// What a child reports of its run.
struct run_result {
    int status = -1;  // the child's wait status
    long made = 0;    // calls of the injected kind
    long writes = 0;  // write calls
    int rc = -1;      // the workload's result
    int served = -1;  // 1 a new client got a screen and a key packet, 0 not, -1 not probed
    std::string log;  // standard output and error of the child
};

// What the tree shows after a run, beyond the service's own reports: the
// simulated handset's request logs, panel state and last frame, the
// configuration, the flash partitions and the reboot request received.
struct evidence {
    std::string logs, panel_state, frame, config, flash, reboot;
    bool operator==(const evidence &) const = default;
};

// One line of the sweep's table: what the runs of a workload showed.
struct tally {
    long runs = 0, failed_runs = 0, max_calls = 0;
    std::vector<std::string> findings;
    // Failures left unreported for a known reason, with their number.
    std::vector<std::pair<std::string, int>> known;
    void add_known(const std::string &why) {
        for (auto &k : known)
            if (k.first == why) {
                k.second++;
                return;
            }
        known.push_back({why, 1});
    }
};

struct sweep : simtest::HandsetAt<handset_level::tree> {
    // What the workloads use of the fixture.
    using HandsetTest::command;
    using HandsetTest::connect;
    using HandsetTest::server;
    using HandsetTest::write_file;
    uiconn_record *client = nullptr;
    int svcctl = -1;  // the service controller: a reader of its channel

    void TearDown() override {
        if (svcctl >= 0)
            close(svcctl);
        svcctl = -1;
        HandsetAt::TearDown();
    }

    // A fresh tree, and the service started on it when the workload needs it.
    void fresh(const workload &w) {
        if (svcctl >= 0)
            close(svcctl);
        restart();
        svcctl = open(path("/tmp/svcctl").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        client = nullptr;
        if (!w.old_text.empty() || !w.new_text.empty())
            set_config(w.old_text);
        if (w.service) {
            ASSERT_EQ(uisvr_init(), 0);
            server = uisvr_server;
        }
        if (w.prepare)
            w.prepare(*this);
    }

    // A key pressed on the keypad: its byte into the keypad FIFO, then the
    // service's loop.
    void key_byte(unsigned char code) {
        int fd = open(path("/dev/kbd").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            if (write(fd, &code, 1) != 1)
                perror("kbd");
            close(fd);
        }
        pump();
    }

    // A new client gets its screen drawn and a key packet.
    int probe() {
        if (!uisvr_server)
            return 0;
        server = uisvr_server;
        std::string before = panel();
        uiconn_record *c = connect();
        command(c, 'T', "disp\n<MProbe\n");
        bool drawn = panel() != before;
        press("1");
        pump();
        bool keyed = false;
        for (const simtest::packet &p : take(c))
            keyed = keyed || p == simtest::K("1");
        return drawn && keyed ? 1 : 0;
    }

    evidence gather() {
        evidence e;
        e.logs = simtest::read_file(dir + "/../ev.logs");
        e.panel_state = simtest::read_file(dir + "/../ev.state");
        e.frame = simtest::read_file(dir + "/../ev.frame");
        e.config = stored();
        for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
            e.flash += file(p);
        char buf[64];
        ssize_t n;
        while (svcctl >= 0 && (n = read(svcctl, buf, sizeof buf)) > 0)
            e.reboot.append(buf, size_t(n));
        return e;
    }

    // Why a failure went unreported, when the reason is known and lies
    // outside the service's modules or is wanted; "" otherwise.
    static std::string known_silence(const injection &inj, const run_result &r, const evidence &ref,
                                     const evidence &now) {
        if (inj.err == ENOSPC && now.flash != ref.flash)
            return "unreported: factory reset: ENOSPC is the end of a flash partition and ends its erase";
        if (now == ref && r.served != 0 && inj.kind == dev_call::close)
            return "unreported: a failed close without a lasting trace: nothing to act on (close results are "
                   "ignored)";
        return "";
    }

    // The configuration text in the partition, read without the hook.
    std::string stored() {
        std::string buf(40000, '\0');
        int n = read_registry("syscfg", buf.data(), int(buf.size()));
        return n < 0 ? "<none>" : buf.substr(0, size_t(n));
    }

    // Runs w in a child with the hook armed by arm; the child probes the
    // service after the workload unless the start-up failed.
    run_result run_child(const workload &w, const std::function<void()> &arm, dev_call counted) {
        std::string log_path = dir + "/../sweep.log";
        int pipefd[2];
        run_result res;
        if (pipe(pipefd) != 0) {
            ADD_FAILURE() << "pipe";
            return res;
        }
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(pipefd[0]);
            int logfd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            dup2(logfd, 1);
            dup2(logfd, 2);
            arm();
            int rc = w.run(*this);
            long made = dev_calls(counted), writes = dev_calls(dev_call::write);
            dev_hook_reset();
            fflush(nullptr);
            // What the simulated handset recorded of the workload, before
            // the probe adds to it.
            simtest::write_file(dir + "/../ev.logs", glcd_log() + file("/dev/gpio.log"));
            simtest::write_file(dir + "/../ev.state", file("/dev/glcd.state"));
            simtest::write_file(dir + "/../ev.frame", file("/dev/glcd"));
            int served = w.service || (w.startup && rc == 0) ? probe() : -1;
            fflush(nullptr);
            char line[64];
            int n = snprintf(line, sizeof line, "%d %ld %d %ld\n", rc, made, served, writes);
            if (write(pipefd[1], line, size_t(n)) != n)
                _exit(3);
            _exit(0);
        }
        close(pipefd[1]);
        char line[64] = {};
        ssize_t got = 0, r;
        while (got < ssize_t(sizeof line) - 1 &&
               (r = read(pipefd[0], line + got, sizeof line - 1 - size_t(got))) > 0)
            got += r;
        close(pipefd[0]);
        waitpid(pid, &res.status, 0);
        if (sscanf(line, "%d %ld %d %ld", &res.rc, &res.made, &res.served, &res.writes) != 4)
            res.made = -1;
        res.log = simtest::read_file(log_path);
        return res;
    }

    // Fails each call of each kind in turn under w.
    tally fail_each_call(const workload &w) {
        tally t;
        fresh(w);
        if (HasFatalFailure())
            return t;
        run_result ref_run = run_child(
            w, [] { dev_hook_reset(); }, dev_call::any);
        evidence ref = gather();
        t.max_calls = ref_run.made;
        for (const injection &inj : injections)
            for (long nth = 1;; nth++) {
                std::string run_name = std::string(w.name) + ": " + inj.name + " " + std::to_string(nth) +
                                       " fails with " + strerror(inj.err);
                SCOPED_TRACE(run_name);
                fresh(w);
                if (HasFatalFailure())
                    return t;
                run_result r = run_child(
                    w, [&] { dev_fail_nth(inj.kind, nth, inj.err); }, inj.kind);
                evidence now = gather();
                t.runs++;
                if (const char *show = getenv("UISVR_SWEEP_SHOW");
                    show && run_name.find(show) != std::string::npos)
                    printf("== %s (result %d, %ld calls, served %d)\n%s-- panel state\n%s-- as without the "
                           "failure\n%s--\n",
                           run_name.c_str(), r.rc, r.made, r.served, r.log.c_str(), now.panel_state.c_str(),
                           ref.panel_state.c_str());
                check_run(w, r, run_name, &t);
                // A child that ended before its report (the start-up without
                // a display) made at most as many calls as the whole workload.
                bool done = r.made >= 0 ? r.made < nth : nth > ref_run.made;
                if (done || nth > 400) {
                    EXPECT_TRUE(done) << "no end to the calls";
                    break;
                }
                t.failed_runs++;
                if (report_expected(inj.kind) && r.log.find(strerror(inj.err)) == std::string::npos) {
                    std::string why = known_silence(inj, r, ref, now);
                    if (why.empty())
                        t.findings.push_back(run_name + ": not reported");
                    else
                        t.add_known(why);
                }
                if ((w.service || (w.startup && r.rc == 0)) && r.served != 1)
                    t.findings.push_back(run_name + ": a new client is not served");
            }
        // Each call of the workload failed once (writes twice: EIO, ENOSPC).
        EXPECT_EQ(t.failed_runs, ref_run.made + ref_run.writes) << w.name;
        return t;
    }

    // A power cut before each write of w.
    tally cut_before_each_write(const workload &w) {
        tally t;
        for (long nth = 1;; nth++) {
            std::string run_name = std::string(w.name) + ": power cut before write " + std::to_string(nth);
            SCOPED_TRACE(run_name);
            fresh(w);
            if (HasFatalFailure())
                return t;
            run_result r = run_child(
                w, [&] { dev_cut_nth(dev_call::write, nth); }, dev_call::write);
            t.runs++;
            bool cut = WIFEXITED(r.status) && WEXITSTATUS(r.status) == DEV_CUT_STATUS;
            if (!cut) {
                check_run(w, r, run_name, &t);
                t.max_calls = r.made;
                break;
            }
            t.failed_runs++;
            // Old or new whole where either value lies within the header's
            // block (3328 bytes of "syscfg"); two longer values can mix
            // (docs/registry.md).
            std::string now = stored();
            if (w.old_text.size() <= 3328 || w.new_text.size() <= 3328 || now == w.old_text ||
                now == w.new_text)
                EXPECT_TRUE(now == w.old_text || now == w.new_text) << now.substr(0, 200);
            else
                t.add_known("outcome: registry: two values longer than the header's block mixed by the cut "
                            "(documented)");
            if (nth > 400) {
                ADD_FAILURE() << "no end to the writes";
                break;
            }
        }
        return t;
    }

    void check_run(const workload &w, const run_result &r, const std::string &run_name, tally *t) {
        // Without its display the service ends at start-up (status 1), saying why.
        if (w.startup && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) {
            EXPECT_NE(r.log.find("[1] nv_windows_init (nv_window:65): SYS ERROR: "), std::string::npos)
                << r.log;
            t->add_known("outcome: no display, the service ends (status 1) saying why");
            return;
        }
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
            << "status " << r.status << "\n"
            << r.log.substr(r.log.size() > 4000 ? r.log.size() - 4000 : 0);
        EXPECT_EQ(r.log.find("runtime error"), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("Sanitizer"), std::string::npos) << r.log;
        if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0)
            t->findings.push_back(run_name + ": child status " + std::to_string(r.status));
        if (!w.old_text.empty() || !w.new_text.empty()) {
            std::string now = stored();
            if (w.result_tells) {
                EXPECT_EQ(now, r.rc == 0 ? w.new_text : w.old_text) << "result " << r.rc;
            } else {
                EXPECT_TRUE(now == w.old_text || now == w.new_text) << now.substr(0, 200);
            }
        }
        if (w.startup && r.rc != 0 && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) {
            t->add_known("outcome: uisvr_init fails, naming the step");
            EXPECT_TRUE(r.log.find("FAILED") != std::string::npos ||
                        r.log.find("SYS ERROR") != std::string::npos)
                << "start-up failed without naming the step:\n"
                << r.log;
        }
    }
};

void print_tally(const char *what, const workload &w, const tally &t) {
    printf("sweep | %-34s | %-22s | %4ld runs | %4ld calls | %3ld failed | %zu findings\n", w.name, what,
           t.runs, t.max_calls, t.failed_runs, t.findings.size());
    for (const auto &[why, n] : t.known)
        printf("  known (%d runs): %s\n", n, why.c_str());
    for (const std::string &f : t.findings) {
        printf("  finding: %s\n", f.c_str());
        ADD_FAILURE() << f;
    }
}

// A configuration text of n bytes, lines of key tag.
std::string config_of(size_t n, char tag) {
    std::string t;
    for (int i = 0; t.size() < n; i++)
        t += "K" + std::to_string(i) + "_" + tag + "=\"" + std::string(30, tag) + "\"\n";
    t.resize(n);
    t.back() = '\n';
    return t;
}

int run_tool(const std::vector<std::string> &args) {
    std::vector<std::string> words = {"uisvr-registry"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : words)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int st = registry_tool_main(int(words.size()), argv.data());
    registry_unlock();
    return st;
}

std::vector<workload> service_workloads() {
    std::vector<workload> ws;
    ws.push_back({"text screen", true, [](sweep &s) { s.client = s.connect(); },
                  [](sweep &s) {
                      s.command(s.client, 'T', "disp\n<MHello\n<Lworld\n\nnotify\n<M note\n");
                      return 0;
                  },
                  "", ""});
    ws.push_back({"menu and t", true, [](sweep &s) { s.client = s.connect(); },
                  [](sweep &s) {
                      s.command(s.client, 'M',
                                "disp\n<Mone\n<Mtwo\n<Mthree\n<Mfour\n<Mfive\n<Msix\n<Mseven\n<Meight\n");
                      s.command(s.client, 't', "1");
                      return 0;
                  },
                  "", ""});
    ws.push_back({"key waking the display", true,
                  [](sweep &s) {
                      s.client = s.connect();
                      s.command(s.client, 'T', "disp\n<MIdle\n");
                  },
                  [](sweep &s) {
                      app_clock_advance(31000);  // dimmed
                      app_clock_advance(30000);  // off
                      s.key_byte(simtest::codes_for('5')[0]);
                      return 0;
                  },
                  "", ""});
    ws.push_back({"picture load (W, T)", true, [](sweep &s) { s.client = s.connect(); },
                  [](sweep &s) {
                      s.command(s.client, 'W', "");
                      s.command(s.client, 'B', std::string("\x02\x01", 2));
                      s.command(s.client, 'T', "disp\n<MPicture\n");
                      return 0;
                  },
                  "", ""});
    return ws;
}

const char counters[] = "UPTIME_COUNTER=\"12\"\nBOOT_CYCLE_COUNTER=\"3\"\n";

std::vector<workload> registry_workloads() {
    std::vector<workload> ws;
    struct sized {
        const char *name;
        std::string old_text, new_text;
    };
    const sized sizes[] = {
        {"short", config_of(200, 'o'), config_of(300, 'n')},
        {"long", config_of(8000, 'o'), config_of(7000, 'n')},
    };
    for (const sized &z : sizes) {
        std::string text = z.new_text;
        workload w{"",
                   true,
                   nullptr,
                   [text](sweep &) {
                       return write_registry("syscfg", text.data(), int(text.size())) == int(text.size())
                                  ? 0
                                  : -1;
                   },
                   z.old_text,
                   z.new_text};
        w.name = z.name[0] == 's' ? "service: registry write, short" : "service: registry write, long";
        ws.push_back(w);
    }
    // The tool's set on a short and on a long text: the key's line replaced
    // at the end of the text.
    for (const sized &z : sizes) {
        std::string old_text = z.old_text + "SIP_LOCAL_PHONE_NUM=\"1001\"\n";
        std::string new_text = z.old_text + "SIP_LOCAL_PHONE_NUM=\"2002\"\n";
        workload w{"",       false,
                   nullptr,  [](sweep &) { return run_tool({"set", "SIP_LOCAL_PHONE_NUM", "2002"}); },
                   old_text, new_text};
        w.name = z.name[0] == 's' ? "tool: set, short text" : "tool: set, long text";
        ws.push_back(w);
    }
    workload reset_w{"factory reset",
                     true,
                     [](sweep &s) {
                         for (const char *p : {"/dev/fla5", "/dev/fla6", "/dev/fla7"})
                             s.write_file(p, std::string(size_t(SIM_FLASH_SIZE), 'x'));
                     },
                     [](sweep &) { return reset_syscfg() < 0 ? -1 : 0; },
                     std::string("LCD=\"1\"\nSIP_LOCAL_PHONE_NUM=\"1001\"\n") + counters,
                     counters};
    reset_w.result_tells = false;
    ws.push_back(reset_w);
    return ws;
}

struct DeviceSweepProcess : sweep {};

TEST_F(DeviceSweepProcess, StartUp) {
    workload w{"start-up (uisvr_init)",
               false,
               nullptr,
               [](sweep &s) {
                   int rc = uisvr_init();
                   s.server = uisvr_server;
                   return rc;
               },
               "",
               ""};
    w.startup = true;
    print_tally("each call fails", w, fail_each_call(w));
}

TEST_F(DeviceSweepProcess, ServiceWorkloads) {
    for (const workload &w : service_workloads())
        print_tally("each call fails", w, fail_each_call(w));
}

TEST_F(DeviceSweepProcess, RegistryWorkloads) {
    for (const workload &w : registry_workloads()) {
        print_tally("each call fails", w, fail_each_call(w));
        print_tally("power cut at each write", w, cut_before_each_write(w));
    }
}

}  // namespace
