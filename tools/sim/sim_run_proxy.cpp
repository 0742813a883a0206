// The runner's recording proxy: between an application and the service, on
// a thread of its own, passing bytes both ways unchanged and recording the
// commands the application sent.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/uiclient.h"
#include "client/uiframe.h"
#include "sim_run_proxy.h"

namespace {

// What one side holds back for the other before it stops reading from it.
constexpr size_t PROXY_HOLD = 64 * 1024;

// One application connection joined to its own service connection. While it is in pairs, both
// descriptors are open; close_pair sets them to -1, and the loop then erases the entry.
struct proxy_pair {
    int id;
    int app = -1, svc = -1;
    std::string to_svc, to_app;  // bytes read from one side, not yet written to the other
    std::string sent;            // the application's bytes not yet taken as frames
    bool broken = false;         // its frames cannot be followed further
};

// A single slot holding what a caller wants done. The loop sets it back to none once the request
// is carried out, and ask waits for that.
enum class proxy_request { none, drop, listen, stop };

}  // namespace

// After the start, only the loop thread changes listener, pairs and commands, with mu held.
// Callers read under mu or leave a request, so descriptors are not closed while the loop is
// polling them.
struct sim_proxy {
    std::string listen_path, service_path;
    int listener = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
    std::mutex mu;
    std::condition_variable cv;
    proxy_request request = proxy_request::none;
    bool request_ok = false;
    std::string request_err;
    std::vector<proxy_pair> pairs;
    std::vector<sim_command> commands;
    // Not reset by a drop, so numbers stay unique across service restarts within one recording.
    int next_id = 1;
};

namespace {

bool bind_listener(sim_proxy *p, std::string *err) {
    sockaddr_un addr{};
    // The terminating NUL must fit too: with Linux's 108-byte sun_path, a path of 107 characters
    // passes and one of 108 is refused.
    if (p->listen_path.size() >= sizeof addr.sun_path) {
        *err = p->listen_path + ": too long for a socket path";
        return false;
    }
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, p->listen_path.c_str(), p->listen_path.size() + 1);
    // Non-blocking, because accept_new accepts until nothing is left and would otherwise hang
    // there with mu held.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        *err = "cannot listen on " + p->listen_path + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    p->listener = fd;
    return true;
}

void close_pair(proxy_pair &c) {
    close(c.app);
    close(c.svc);
    c.app = c.svc = -1;
}

// Needs mu held. Bytes still waiting in the pairs are discarded, while the recorded commands stay.
void drop_all(sim_proxy *p) {
    for (proxy_pair &c : p->pairs)
        close_pair(c);
    p->pairs.clear();
    if (p->listener >= 0) {
        close(p->listener);
        unlink(p->listen_path.c_str());
    }
    p->listener = -1;
}

// Takes the complete frames of what the application sent as commands.
void record(sim_proxy *p, proxy_pair &c) {
    size_t at = 0;
    while (!c.broken) {
        char kind;
        std::string_view payload;
        // From the way the result is used, positive is the length of a whole frame, 0 means more
        // bytes are needed and negative means the stream is no longer frames. With "K00011K00"
        // waiting, the first pass takes 6 bytes and the second stops, leaving "K00" for the next
        // read.
        long n = uiframe_parse(std::string_view(c.sent).substr(at), &kind, &payload);
        if (n < 0)
            c.broken = true;
        if (n <= 0)
            break;
        // payload points into c.sent, so it is copied before the erase below.
        p->commands.push_back({c.id, kind, std::string(payload)});
        at += size_t(n);
    }
    // Once broken, new bytes are thrown away here on each call, so sent does not grow; they still
    // reach the service through to_svc.
    c.sent.erase(0, c.broken ? c.sent.size() : at);
}

// Writes what the socket takes now; false when the peer has gone.
bool flush(int fd, std::string *out) {
    while (!out->empty()) {
        ssize_t w = send(fd, out->data(), out->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            out->erase(0, size_t(w));
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            // A full socket is no failure: the rest stays in *out, and the loop asks for POLLOUT
            // while it is not empty.
            return w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }
    return true;
}

// Reads what waits on fd into *in; false at the end or on an error.
bool take(int fd, std::string *in) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            in->append(buf, size_t(n));
            // Checked after the append, so a buffer that began below the hold ends at most at
            // 65535 + 4096 = 69631 bytes.
            if (in->size() >= PROXY_HOLD)
                return true;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }
}

void accept_new(sim_proxy *p) {
    for (;;) {
        int a = accept4(p->listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (a < 0)
            return;
        // Connected before a number is given out, so an application turned away here uses up no
        // id.
        int s = uiclient_connect_nonblock(p->service_path.c_str());
        if (s < 0) {
            close(a);  // no service to join it to: the application sees the end
            continue;
        }
        proxy_pair c;
        c.id = p->next_id++;
        c.app = a;
        c.svc = s;
        p->pairs.push_back(std::move(c));
    }
}

void loop(sim_proxy *p) {
    for (;;) {
        std::vector<pollfd> fds;
        {
            // Held only while the poll set is built. poll itself waits without it, so ask and the
            // readers can get in.
            std::lock_guard<std::mutex> lock(p->mu);
            fds.push_back({p->wake[0], POLLIN, 0});
            if (p->listener >= 0)
                fds.push_back({p->listener, POLLIN, 0});
            for (const proxy_pair &c : p->pairs) {
                // At the hold, POLLIN is left out and the sender's own socket fills up, which
                // slows it down. POLLOUT is requested only with bytes waiting, since an idle
                // writable socket would wake poll continuously.
                fds.push_back(
                    {c.app,
                     short((c.to_svc.size() < PROXY_HOLD ? POLLIN : 0) | (c.to_app.empty() ? 0 : POLLOUT)),
                     0});
                fds.push_back(
                    {c.svc,
                     short((c.to_app.size() < PROXY_HOLD ? POLLIN : 0) | (c.to_svc.empty() ? 0 : POLLOUT)),
                     0});
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            return;
        std::lock_guard<std::mutex> lock(p->mu);
        if (fds[0].revents) {
            char b[64];
            // Empties the non-blocking pipe; a byte left in it would make the next poll return at
            // once.
            while (read(p->wake[0], b, sizeof b) > 0) {
            }
            proxy_request r = p->request;
            if (r == proxy_request::drop || r == proxy_request::stop) {
                drop_all(p);
                p->request_ok = true;
            } else if (r == proxy_request::listen) {
                // Listening when already listening succeeds and changes nothing.
                p->request_ok = p->listener >= 0 || bind_listener(p, &p->request_err);
            }
            p->request = proxy_request::none;
            p->cv.notify_all();
            if (r == proxy_request::stop)
                return;
            if (r != proxy_request::none)
                continue;  // the descriptors polled may have changed
        }
        if (p->listener >= 0 && fds[1].revents)
            accept_new(p);
        // Each pair as it was polled: pairs accepted just now come after them.
        const size_t first = p->listener >= 0 ? 2 : 1, polled = (fds.size() - first) / 2;
        // Pair i belongs to the two entries from first + 2 * i. With the listener and three pairs,
        // fds has 8 entries, and (8 - 2) / 2 gives 3.
        for (size_t i = 0; i < polled; i++) {
            proxy_pair &c = p->pairs[i];
            const pollfd &fa = fds[first + 2 * i], &fs = fds[first + 2 * i + 1];
            bool open = true;
            if (fa.revents & (POLLIN | POLLHUP | POLLERR)) {
                size_t had = c.to_svc.size();
                open = take(c.app, &c.to_svc);
                // Only the bytes this read added: those before had were copied to sent when they
                // arrived.
                c.sent.append(c.to_svc, had, std::string::npos);
                record(p, c);
            }
            if (open && (fs.revents & (POLLIN | POLLHUP | POLLERR)))
                open = take(c.svc, &c.to_app);
            // What one side sent before it closed still goes to the other.
            bool app_ok = flush(c.app, &c.to_app), svc_ok = flush(c.svc, &c.to_svc);
            if (!open || !app_ok || !svc_ok)
                close_pair(c);
        }
        // Closed pairs are erased only now, because erasing inside the loop above would shift the
        // indices that match pairs to fds.
        for (size_t i = 0; i < p->pairs.size();) {
            if (p->pairs[i].app < 0)
                p->pairs.erase(p->pairs.begin() + long(i));
            else
                i++;
        }
    }
}

// Hands r to the loop thread and blocks until it is done. There is one slot, so callers must not
// overlap.
bool ask(sim_proxy *p, proxy_request r, std::string *err) {
    std::unique_lock<std::mutex> lock(p->mu);
    p->request = r;
    p->request_err.clear();
    char b = 1;
    if (write(p->wake[1], &b, 1) != 1) {
        *err = std::string("cannot wake the proxy: ") + strerror(errno);
        return false;
    }
    // The wait releases mu, which the loop needs to handle the request. As mu was held from
    // setting the request until here, the notification cannot be missed.
    p->cv.wait(lock, [p] { return p->request == proxy_request::none; });
    if (!p->request_ok && err)
        *err = p->request_err;
    return p->request_ok;
}

}  // namespace

sim_proxy *sim_proxy_start(const std::string &listen_path, const std::string &service_path,
                           std::string *err) {
    auto *p = new sim_proxy;
    p->listen_path = listen_path;
    p->service_path = service_path;
    if (pipe2(p->wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        *err = std::string("pipe: ") + strerror(errno);
        delete p;
        return nullptr;
    }
    // Bound before the thread exists, so an application can connect as soon as this returns; it
    // queues until the loop accepts it.
    if (!bind_listener(p, err)) {
        close(p->wake[0]);
        close(p->wake[1]);
        delete p;
        return nullptr;
    }
    p->thread = std::thread(loop, p);
    return p;
}

void sim_proxy_stop(sim_proxy *p) {
    if (!p)
        return;
    std::string err;
    ask(p, proxy_request::stop, &err);
    // The loop polls wake[0] and uses *p until it returns, so the pipe and the object go only
    // after the join.
    p->thread.join();
    close(p->wake[0]);
    close(p->wake[1]);
    delete p;
}

void sim_proxy_drop(sim_proxy *p) {
    std::string err;
    ask(p, proxy_request::drop, &err);
}

bool sim_proxy_listen(sim_proxy *p, std::string *err) { return ask(p, proxy_request::listen, err); }

void sim_proxy_commands(sim_proxy *p, size_t from, std::vector<sim_command> *out) {
    std::lock_guard<std::mutex> lock(p->mu);
    // The list only grows, so a caller can pass the count it has already seen: with 3 recorded,
    // from 1 appends the second and third, and from 3 appends nothing.
    for (size_t i = from; i < p->commands.size(); i++)
        out->push_back(p->commands[i]);
}

int sim_proxy_connections(sim_proxy *p) {
    std::lock_guard<std::mutex> lock(p->mu);
    return int(p->pairs.size());
}
