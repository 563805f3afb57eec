// The benchmark's side of the wire, plus the small measuring helpers that are
// awkward in bash. Plain POSIX and the C++ library only, so it builds in a
// second with g++ and adds nothing of its own to what it measures.
//
//   bench-client ports N
//       N free UDP ports on 127.0.0.1 (all held until all are chosen)
//   bench-client echo PORT_FILE
//       the floor: binds 127.0.0.1:0, writes the port to PORT_FILE, and sends
//       every ",T" datagram straight back to its sender as ",F"; ends on SIGTERM
//   bench-client rtt ECHO_PORT XFLOOR_PORT APP_PORT RECV_PORT COUNT WARMUP OUT_PREFIX PARAM...
//       sequential triggers, params in turn, each to the echo, to the X floor
//       (bench/xfloor.cpp) and to the program (whose reset comes to RECV_PORT);
//       one latency in microseconds a line in OUT_PREFIX{echo,xfloor,app}.us
//   bench-client burst TARGET_PORT RECV_PORT COUNT QUIET_MS PARAM...
//       COUNT triggers as fast as sendto goes, resets counted on a receiving
//       thread until all came or none came for QUIET_MS
//   bench-client once TARGET_PORT RECV_PORT TIMEOUT_MS PARAM
//       one trigger; exit status 0 when its reset came in time
//   bench-client sample PID INTERVAL_MS OUT
//       "ms threads rss_kb" of PID every INTERVAL_MS until SIGTERM or PID ends
//   bench-client idle PID SECONDS
//       CPU time and context switches of all PID's threads over SECONDS
//   bench-client procstat PID
//       "cpu_ticks ctx_switches threads rss_kb anon_kb private_kb" of PID
//   bench-client stream TARGET_PORT RECV_PORT RATE SECONDS MAPPED_PER_S PARAM...
//       RATE unmapped "/avatar/parameters/FT/v2/..." floats a second for
//       SECONDS, as face tracking streams them, and MAPPED_PER_S triggers a
//       second among PARAM; counts the resets that come back to RECV_PORT
//   bench-client cpu_ns PID
//       CPU time of all PID's threads in ns (schedstat)
//   bench-client launch LOG APP_CLASS TIMEOUT_MS PROGRAM [ARG...]
//       starts PROGRAM and prints "pid= started_ms= listen_ms= dock_ms=" once
//       LOG holds its "OSC listen" line and its icon sits in the tray panel;
//       then waits for PROGRAM to end and exits with its status

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void die(const std::string &why)
{
    std::fprintf(stderr, "bench-client: %s\n", why.c_str());
    std::exit(2);
}

[[noreturn]] void die_errno(const std::string &what)
{
    die(what + ": " + std::strerror(errno));
}

double now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

long to_long(const char *s, const char *what)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno || !end || *end || end == s)
        die(std::string("not a number for ") + what + ": " + s);
    return v;
}

// --- OSC ---------------------------------------------------------------------

void put_padded(Bytes &out, const std::string &s)
{
    out.insert(out.end(), s.begin(), s.end());
    do
        out.push_back(0);
    while (out.size() % 4);
}

// An argument-less boolean message: the address, then ",T" or ",F".
Bytes bool_message(const std::string &address, bool value)
{
    Bytes out;
    put_padded(out, address);
    put_padded(out, value ? ",T" : ",F");
    return out;
}

std::string param_address(const std::string &param)
{
    return "/avatar/parameters/" + param;
}

// --- Sockets -----------------------------------------------------------------

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

class Udp
{
public:
    // Bound to 127.0.0.1:port (0: any free port).
    explicit Udp(uint16_t port, int receive_buffer = 0)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            die_errno("socket");
        if (receive_buffer > 0) {
            // Beyond net.core.rmem_max only as root; the plain option is the fallback.
            if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof receive_buffer) != 0)
                ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        const sockaddr_in a = loopback(port);
        if (::bind(fd_, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
            die_errno("bind 127.0.0.1:" + std::to_string(port));
    }
    Udp(const Udp &) = delete;
    Udp &operator=(const Udp &) = delete;
    ~Udp() { ::close(fd_); }

    int fd() const { return fd_; }

    uint16_t port() const
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        return ntohs(a.sin_port);
    }

    void send_to(uint16_t port, const Bytes &bytes) const
    {
        const sockaddr_in a = loopback(port);
        for (;;) {
            const ssize_t n =
                ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&a), sizeof a);
            if (n == static_cast<ssize_t>(bytes.size()))
                return;
            if (n < 0 && (errno == EINTR || errno == ENOBUFS || errno == EAGAIN))
                continue;
            if (n < 0 && errno == ECONNREFUSED) // an earlier datagram found nobody; this one went out
                continue;
            die_errno("sendto");
        }
    }

    // Waits up to timeout_ms for one datagram; empty when none came.
    std::optional<Bytes> receive(int timeout_ms) const
    {
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, timeout_ms);
        if (r <= 0)
            return std::nullopt;
        Bytes buf(2048);
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0)
            return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

private:
    int fd_ = -1;
};

// --- Statistics --------------------------------------------------------------

double percentile(std::vector<double> sorted, double p)
{
    if (sorted.empty())
        return NAN;
    std::sort(sorted.begin(), sorted.end());
    // Nearest rank: the smallest value with at least p of the samples at or below it.
    auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    rank = std::clamp<std::size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

// --- Signals -----------------------------------------------------------------

std::atomic<bool> g_stop{false};

void on_stop(int)
{
    g_stop = true;
}

void catch_stop_signals()
{
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a blocking call returns EINTR
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

// --- Modes -------------------------------------------------------------------

int cmd_ports(int count)
{
    std::vector<std::unique_ptr<Udp>> held;
    for (int i = 0; i < count; ++i)
        held.push_back(std::make_unique<Udp>(0));
    for (std::size_t i = 0; i < held.size(); ++i)
        std::printf("%s%u", i ? " " : "", held[i]->port());
    std::printf("\n");
    return 0;
}

int cmd_echo(const char *port_file)
{
    catch_stop_signals();
    Udp sock(0);
    {
        std::ofstream f(port_file);
        f << sock.port() << "\n";
    }
    std::vector<uint8_t> buf(2048);
    while (!g_stop) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(sock.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0)
            continue; // EINTR: look at the stop flag
        // The same answer the program gives: the same address, now false.
        for (ssize_t i = 0; i + 1 < n; ++i) {
            if (buf[static_cast<std::size_t>(i)] == ',' && buf[static_cast<std::size_t>(i) + 1] == 'T') {
                buf[static_cast<std::size_t>(i) + 1] = 'F';
                break;
            }
        }
        ::sendto(sock.fd(), buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr *>(&from), len);
    }
    return 0;
}

// One trigger and its answer: microseconds from sendto to the matching reset,
// or empty after timeout_ms. A late answer to an earlier trigger is skipped.
std::optional<double> round_trip(const Udp &sock, uint16_t target, const Bytes &trigger, const Bytes &reset,
                                 int timeout_ms)
{
    const double t0 = now_us();
    sock.send_to(target, trigger);
    for (;;) {
        const int left = timeout_ms - static_cast<int>((now_us() - t0) / 1000.0);
        if (left <= 0)
            return std::nullopt;
        const std::optional<Bytes> got = sock.receive(left);
        if (!got)
            return std::nullopt;
        if (*got == reset)
            return now_us() - t0;
    }
}

struct Series
{
    std::vector<double> us;
    int lost = 0;

    void summary(const char *label, const std::string &last) const
    {
        double sum = 0;
        for (double v : us)
            sum += v;
        std::printf("%s n=%zu lost=%d p50=%.1f p99=%.1f max=%.1f mean=%.1f last=%s\n", label, us.size(), lost,
                    percentile(us, 50), percentile(us, 99), us.empty() ? NAN : *std::max_element(us.begin(), us.end()),
                    us.empty() ? NAN : sum / static_cast<double>(us.size()), last.c_str());
    }

    void write(const char *path) const
    {
        std::ofstream out(path);
        for (double v : us)
            out << v << "\n";
    }
};

// Sequential triggers, each to the echo, to the X floor and then to the
// program, so that all three see the same machine at the same moment and the
// ratios hold under changing load.
int cmd_rtt(uint16_t echo_port, uint16_t xfloor_port, uint16_t app_port, uint16_t recv_port, int count, int warmup,
            const std::string &out_prefix, const std::vector<std::string> &params)
{
    const Udp app_sock(recv_port); // the program answers at its configured port
    const Udp echo_sock(0);        // the floors answer the sender
    const Udp xfloor_sock(0);
    std::vector<Bytes> triggers, resets;
    for (const std::string &p : params) {
        triggers.push_back(bool_message(param_address(p), true));
        resets.push_back(bool_message(param_address(p), false));
    }
    constexpr int TIMEOUT_MS = 2000;
    Series echo, xfloor, app;
    std::string last_param;
    for (int i = 0; i < warmup + count; ++i) {
        const std::size_t k = static_cast<std::size_t>(i) % params.size();
        const std::optional<double> e = round_trip(echo_sock, echo_port, triggers[k], resets[k], TIMEOUT_MS);
        const std::optional<double> x = round_trip(xfloor_sock, xfloor_port, triggers[k], resets[k], TIMEOUT_MS);
        const std::optional<double> a = round_trip(app_sock, app_port, triggers[k], resets[k], TIMEOUT_MS);
        if (i < warmup)
            continue;
        e ? echo.us.push_back(*e) : void(++echo.lost);
        x ? xfloor.us.push_back(*x) : void(++xfloor.lost);
        a ? app.us.push_back(*a) : void(++app.lost);
        last_param = params[k];
    }
    echo.write((out_prefix + "echo.us").c_str());
    xfloor.write((out_prefix + "xfloor.us").c_str());
    app.write((out_prefix + "app.us").c_str());
    echo.summary("echo", last_param);
    xfloor.summary("xfloor", last_param);
    app.summary("app", last_param);
    return app.lost || echo.lost || xfloor.lost ? 1 : 0;
}

int cmd_burst(uint16_t target, uint16_t recv_port, int count, int quiet_ms, const std::vector<std::string> &params)
{
    // The receiving socket may hold every reset at once, so its own buffer
    // never is the reason one is missing.
    Udp in(recv_port, 64 * 1024 * 1024);
    Udp out(0);
    std::map<Bytes, std::size_t> which;
    std::vector<Bytes> triggers;
    for (std::size_t i = 0; i < params.size(); ++i) {
        triggers.push_back(bool_message(param_address(params[i]), true));
        which[bool_message(param_address(params[i]), false)] = i;
    }

    std::atomic<int> received{0};
    std::atomic<int> strays{0};
    std::atomic<double> last_us{0};
    std::atomic<bool> sending_done{false};
    std::vector<int> per_param(params.size(), 0);
    const double t0 = now_us();
    double send_end = 0;
    {
        std::jthread receiver([&] {
            double quiet_since = 0;
            for (;;) {
                const std::optional<Bytes> got = in.receive(20);
                const double t = now_us();
                if (got) {
                    const auto it = which.find(*got);
                    if (it == which.end()) {
                        strays.fetch_add(1);
                    } else {
                        ++per_param[it->second];
                        received.fetch_add(1);
                        last_us = t;
                    }
                    quiet_since = 0;
                    if (received.load() >= count)
                        return;
                    continue;
                }
                if (!sending_done)
                    continue;
                if (quiet_since == 0)
                    quiet_since = t;
                if (t - quiet_since >= quiet_ms * 1000.0)
                    return;
            }
        });
        for (int i = 0; i < count; ++i)
            out.send_to(target, triggers[static_cast<std::size_t>(i) % triggers.size()]);
        send_end = now_us();
        sending_done = true;
    } // joins the receiver
    const int lo = *std::min_element(per_param.begin(), per_param.end());
    const int hi = *std::max_element(per_param.begin(), per_param.end());
    std::printf("sent=%d send_ms=%.1f received=%d last_reset_ms=%.1f strays=%d per_param_min=%d per_param_max=%d\n",
                count, (send_end - t0) / 1000.0, received.load(), last_us > 0 ? (last_us - t0) / 1000.0 : NAN,
                strays.load(), lo, hi);
    return 0;
}

std::string read_all(const std::string &path);

Bytes float_message(const std::string &address, float value)
{
    Bytes out;
    put_padded(out, address);
    put_padded(out, ",f");
    uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(bits >> shift));
    return out;
}

int cmd_stream(uint16_t target, uint16_t recv_port, int rate, int seconds, int mapped_per_s,
               const std::vector<std::string> &params)
{
    static const char *const face[] = {"JawOpen",    "JawX",        "MouthClosed",   "MouthUpperUp", "MouthLowerDown",
                                       "SmileFrown", "SmileSad",    "CheekPuffSuck", "TongueOut",    "TongueX",
                                       "TongueY",    "BrowUp",      "BrowDown",      "EyeLeftX",     "EyeLeftY",
                                       "EyeRightX",  "EyeRightY",   "EyeLid",        "EyeSquint",    "PupilDilation",
                                       "NoseSneer",  "LipPucker",   "LipFunnel",     "MouthStretch", "MouthTightener",
                                       "MouthPress", "MouthRaiser", "CheekSquint"};
    std::vector<Bytes> unmapped;
    for (int side = 0; side < 2; ++side) {
        for (const char *name : face)
            unmapped.push_back(
                float_message(std::string("/avatar/parameters/FT/v2/") + name + (side ? "Left" : ""), 0.5f));
    }
    std::vector<Bytes> triggers;
    std::map<Bytes, int> resets;
    for (const std::string &p : params) {
        triggers.push_back(bool_message(param_address(p), true));
        resets[bool_message(param_address(p), false)] = 0;
    }
    Udp in(recv_port, 16 * 1024 * 1024);
    Udp out(0);
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    long long sent = 0;
    int mapped = 0;
    {
        std::jthread receiver([&] {
            double quiet_since = 0;
            for (;;) {
                const std::optional<Bytes> got = in.receive(20);
                if (got) {
                    if (resets.count(*got))
                        answered.fetch_add(1);
                    quiet_since = 0;
                    continue;
                }
                if (!done)
                    continue;
                const double t = now_us();
                if (quiet_since == 0)
                    quiet_since = t;
                if (t - quiet_since >= 1.5e6 || answered.load() >= mapped)
                    return;
            }
        });
        // Paced in 1 ms steps: rate / 1000 datagrams each, the remainder spread.
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        const long long total = static_cast<long long>(rate) * seconds;
        const int steps = seconds * 1000;
        const int mapped_every = mapped_per_s > 0 ? 1000 / mapped_per_s : 0;
        std::size_t k = 0;
        for (int step = 0; step < steps; ++step) {
            const long long due = total * (step + 1) / steps;
            for (; sent < due; ++sent)
                out.send_to(target, unmapped[static_cast<std::size_t>(sent) % unmapped.size()]);
            if (mapped_every > 0 && !triggers.empty() && step % mapped_every == mapped_every / 2) {
                out.send_to(target, triggers[k++ % triggers.size()]);
                ++mapped;
            }
            next.tv_nsec += 1000000;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
        done = true;
    }
    std::printf("unmapped=%lld mapped=%d answered=%d\n", sent, mapped, answered.load());
    return 0;
}

int cmd_cpu_ns(pid_t pid)
{
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(base.c_str());
    if (!dir)
        die_errno("opendir " + base);
    unsigned long long total = 0;
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::istringstream in(read_all(base + "/" + e->d_name + "/schedstat"));
        unsigned long long ns = 0;
        in >> ns;
        total += ns;
    }
    closedir(dir);
    std::printf("%llu\n", total);
    return 0;
}

int cmd_once(uint16_t target, uint16_t recv_port, int timeout_ms, const std::string &param)
{
    const Udp sock(recv_port);
    const std::optional<double> t = round_trip(sock, target, bool_message(param_address(param), true),
                                               bool_message(param_address(param), false), timeout_ms);
    if (t)
        std::printf("answered_us=%.1f\n", *t);
    else
        std::printf("answered_us=none\n");
    return t ? 0 : 1;
}

// --- /proc -------------------------------------------------------------------

std::string read_all(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The number after "Key:" in a /proc status-like text, or -1.
long long field_kb(const std::string &text, const std::string &key)
{
    const std::string needle = "\n" + key + ":";
    std::size_t at = text.find(needle);
    if (at == std::string::npos) {
        if (text.compare(0, key.size() + 1, key + ":") != 0)
            return -1;
        at = 0;
    } else {
        at += 1;
    }
    return std::strtoll(text.c_str() + at + key.size() + 1, nullptr, 10);
}

struct ProcStat
{
    long long cpu_ticks = -1;
    long long ctx_switches = 0;
    long long threads = -1;
    long long rss_kb = -1;
    long long anon_kb = -1;
    long long private_kb = -1;
};

ProcStat read_proc(pid_t pid)
{
    ProcStat s;
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string stat = read_all(base + "/stat");
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return s;
    // After the name: state is field 3; utime and stime are fields 14 and 15
    // and already cover every thread, exited ones included.
    std::istringstream rest(stat.substr(paren + 2));
    std::vector<std::string> f;
    for (std::string w; rest >> w;)
        f.push_back(w);
    if (f.size() > 12)
        s.cpu_ticks = std::stoll(f[11]) + std::stoll(f[12]);
    const std::string status = read_all(base + "/status");
    s.threads = field_kb(status, "Threads");
    s.rss_kb = field_kb(status, "VmRSS");
    s.anon_kb = field_kb(status, "RssAnon");
    const std::string rollup = read_all(base + "/smaps_rollup");
    const long long pc = field_kb(rollup, "Private_Clean"), pd = field_kb(rollup, "Private_Dirty");
    if (pc >= 0 && pd >= 0)
        s.private_kb = pc + pd;
    // Context switches are counted per thread.
    if (DIR *d = ::opendir((base + "/task").c_str())) {
        while (const dirent *e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string ts = read_all(base + "/task/" + e->d_name + "/status");
            const long long v = field_kb(ts, "voluntary_ctxt_switches");
            const long long n = field_kb(ts, "nonvoluntary_ctxt_switches");
            s.ctx_switches += std::max(v, 0LL) + std::max(n, 0LL);
        }
        ::closedir(d);
    }
    return s;
}

int cmd_procstat(pid_t pid)
{
    const ProcStat s = read_proc(pid);
    if (s.cpu_ticks < 0)
        die("no process " + std::to_string(pid));
    std::printf("cpu_ticks=%lld ctx_switches=%lld threads=%lld rss_kb=%lld anon_kb=%lld private_kb=%lld hz=%ld\n",
                s.cpu_ticks, s.ctx_switches, s.threads, s.rss_kb, s.anon_kb, s.private_kb, ::sysconf(_SC_CLK_TCK));
    return 0;
}

int cmd_sample(pid_t pid, int interval_ms, const char *out_path)
{
    catch_stop_signals();
    std::ofstream out(out_path);
    const double t0 = now_us();
    long long peak_threads = 0, peak_rss = 0;
    while (!g_stop) {
        const std::string status = read_all("/proc/" + std::to_string(pid) + "/status");
        if (status.empty())
            break;
        const long long threads = field_kb(status, "Threads"), rss = field_kb(status, "VmRSS");
        peak_threads = std::max(peak_threads, threads);
        peak_rss = std::max(peak_rss, rss);
        out << static_cast<long long>((now_us() - t0) / 1000.0) << " " << threads << " " << rss << "\n" << std::flush;
        ::usleep(static_cast<useconds_t>(interval_ms) * 1000);
    }
    std::printf("peak_threads=%lld peak_rss_kb=%lld\n", peak_threads, peak_rss);
    return 0;
}

// Counts per thread id, so that a thread that ends during the window keeps
// what it did up to the last look (every 250 ms) instead of vanishing.
int cmd_idle(pid_t pid, int seconds)
{
    struct Task
    {
        std::string name;
        long long first = 0, last = 0;
        bool seen_at_start = false;
        bool alive = true;
    };
    std::map<long, Task> tasks;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    auto look = [&](bool at_start) {
        for (auto &[tid, task] : tasks)
            task.alive = false;
        DIR *d = ::opendir(base.c_str());
        if (!d)
            return false;
        while (const dirent *e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string status = read_all(base + "/" + e->d_name + "/status");
            if (status.empty())
                continue;
            const long long n = std::max(field_kb(status, "voluntary_ctxt_switches"), 0LL)
                                + std::max(field_kb(status, "nonvoluntary_ctxt_switches"), 0LL);
            Task &task = tasks[std::strtol(e->d_name, nullptr, 10)];
            if (task.name.empty()) {
                std::string comm = read_all(base + "/" + e->d_name + "/comm");
                if (!comm.empty() && comm.back() == '\n')
                    comm.pop_back();
                task.name = comm;
                task.seen_at_start = at_start;
                task.first = at_start ? n : 0;
            }
            task.last = n;
            task.alive = true;
        }
        ::closedir(d);
        return true;
    };
    const ProcStat before = read_proc(pid);
    if (before.cpu_ticks < 0 || !look(true))
        die("no process " + std::to_string(pid));
    const double t0 = now_us();
    while (now_us() - t0 < seconds * 1e6) {
        ::usleep(250 * 1000);
        if (!look(false))
            die("process " + std::to_string(pid) + " ended while idle");
    }
    const double elapsed = (now_us() - t0) / 1e6;
    const ProcStat after = read_proc(pid);
    long long switches = 0;
    int ended = 0, born = 0;
    std::string per_thread;
    for (const auto &[tid, task] : tasks) {
        const long long n = task.last - task.first;
        switches += n;
        ended += task.alive ? 0 : 1;
        born += task.seen_at_start ? 0 : 1;
        if (n > 0 || !task.alive || !task.seen_at_start)
            per_thread += " " + task.name + "[" + std::to_string(tid) + (task.alive ? "" : ",ended")
                          + (task.seen_at_start ? "" : ",new") + "]=" + std::to_string(n);
    }
    const double cpu_ms =
        static_cast<double>(after.cpu_ticks - before.cpu_ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::printf(
        "seconds=%.1f cpu_ms=%.0f switches=%lld per_s=%.2f threads_start=%lld threads_end=%lld threads_ended=%d "
        "threads_new=%d\n",
        elapsed, cpu_ms, switches, static_cast<double>(switches) / elapsed, before.threads, after.threads, ended, born);
    std::printf("busy threads:%s\n", per_thread.empty() ? " none" : per_thread.c_str());
    return 0;
}

// --- Start-up ----------------------------------------------------------------

// Whether APP_CLASS has a window of more than 1 pixel under trayer's panel in
// `xwininfo -root -tree`: the icon has been embedded.
bool docked(const std::string &app_class)
{
    FILE *p = ::popen("xwininfo -root -tree 2>/dev/null", "r");
    if (!p)
        return false;
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        text.append(buf, n);
    ::pclose(p);
    std::istringstream lines(text);
    int panel_depth = -1;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t id = line.find("0x");
        if (id == std::string::npos)
            continue;
        const int depth = static_cast<int>(id);
        const std::size_t open = line.find(": (");
        if (open == std::string::npos)
            continue;
        const std::size_t close = line.find(')', open);
        const std::string classes = line.substr(open + 3, close - open - 3);
        if (panel_depth >= 0 && depth <= panel_depth)
            panel_depth = -1;
        if (panel_depth < 0) {
            if (classes.find("\"panel\"") != std::string::npos && classes.find("\"trayer\"") != std::string::npos)
                panel_depth = depth;
            continue;
        }
        std::string lower = classes;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower.find("\"" + app_class + "\"") == std::string::npos)
            continue;
        const int width = std::atoi(line.c_str() + close + 1);
        if (width > 1)
            return true;
    }
    return false;
}

int cmd_launch(const std::string &log, const std::string &app_class, int timeout_ms, char **argv)
{
    const std::size_t slash = log.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : log.substr(0, slash);
    const std::string name = log.substr(slash + 1);
    const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0)
        die_errno("inotify_init1");
    if (::inotify_add_watch(in, dir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE) < 0)
        die_errno("inotify_add_watch " + dir);
    struct stat st = {};
    const off_t offset = ::stat(log.c_str(), &st) == 0 ? st.st_size : 0;

    const double t0 = now_us();
    const pid_t pid = ::fork();
    if (pid < 0)
        die_errno("fork");
    if (pid == 0) {
        ::close(in);
        ::execvp(argv[0], argv);
        std::fprintf(stderr, "bench-client: exec %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }

    double started = NAN, listen = NAN, dock = NAN;
    auto scan = [&] {
        const std::string text = read_all(log);
        if (text.size() <= static_cast<std::size_t>(offset))
            return;
        const std::string fresh = text.substr(static_cast<std::size_t>(offset));
        const double t = now_us();
        if (std::isnan(started) && fresh.find(" INFO App started") != std::string::npos)
            started = t;
        if (std::isnan(listen) && fresh.find(" INFO OSC listen ") != std::string::npos)
            listen = t;
    };
    auto alive = [&] { return ::waitpid(pid, nullptr, WNOHANG) == 0; };
    while (std::isnan(listen) && now_us() - t0 < timeout_ms * 1000.0 && alive()) {
        pollfd p{in, POLLIN, 0};
        ::poll(&p, 1, 50);
        char events[4096];
        while (::read(in, events, sizeof events) > 0) {
        }
        scan();
    }
    ::close(in);
    while (!std::isnan(listen) && std::isnan(dock) && now_us() - t0 < timeout_ms * 1000.0 && alive()) {
        if (docked(app_class))
            dock = now_us();
        else
            ::usleep(2000);
    }
    auto ms = [&](double t) { return std::isnan(t) ? std::string("none") : std::to_string((t - t0) / 1000.0); };
    std::printf("pid=%d started_ms=%s listen_ms=%s dock_ms=%s\n", pid, ms(started).c_str(), ms(listen).c_str(),
                ms(dock).c_str());
    std::fflush(stdout);

    // The script ends PROGRAM by its PID; until then this stays its parent.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void usage()
{
    die("usage: bench-client ports|echo|rtt|burst|once|stream|cpu_ns|sample|idle|procstat|launch ... (see the head of "
        "bench/client.cpp)");
}

uint16_t port_arg(const char *s)
{
    const long v = to_long(s, "port");
    if (v <= 0 || v > 65535)
        die(std::string("not a port: ") + s);
    return static_cast<uint16_t>(v);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        usage();
    const std::string mode = argv[1];
    auto need = [&](int n) {
        if (argc < n)
            usage();
    };
    auto rest = [&](int from) { return std::vector<std::string>(argv + from, argv + argc); };
    if (mode == "ports") {
        need(3);
        return cmd_ports(static_cast<int>(to_long(argv[2], "count")));
    }
    if (mode == "echo") {
        need(3);
        return cmd_echo(argv[2]);
    }
    if (mode == "rtt") {
        need(10);
        return cmd_rtt(port_arg(argv[2]), port_arg(argv[3]), port_arg(argv[4]), port_arg(argv[5]),
                       static_cast<int>(to_long(argv[6], "count")), static_cast<int>(to_long(argv[7], "warmup")),
                       argv[8], rest(9));
    }
    if (mode == "burst") {
        need(7);
        return cmd_burst(port_arg(argv[2]), port_arg(argv[3]), static_cast<int>(to_long(argv[4], "count")),
                         static_cast<int>(to_long(argv[5], "quiet_ms")), rest(6));
    }
    if (mode == "once") {
        need(6);
        return cmd_once(port_arg(argv[2]), port_arg(argv[3]), static_cast<int>(to_long(argv[4], "timeout")), argv[5]);
    }
    if (mode == "sample") {
        need(5);
        return cmd_sample(static_cast<pid_t>(to_long(argv[2], "pid")), static_cast<int>(to_long(argv[3], "interval")),
                          argv[4]);
    }
    if (mode == "procstat") {
        need(3);
        return cmd_procstat(static_cast<pid_t>(to_long(argv[2], "pid")));
    }
    if (mode == "idle") {
        need(4);
        return cmd_idle(static_cast<pid_t>(to_long(argv[2], "pid")), static_cast<int>(to_long(argv[3], "seconds")));
    }
    if (mode == "stream") {
        need(8);
        return cmd_stream(port_arg(argv[2]), port_arg(argv[3]), static_cast<int>(to_long(argv[4], "rate")),
                          static_cast<int>(to_long(argv[5], "seconds")), static_cast<int>(to_long(argv[6], "mapped")),
                          rest(7));
    }
    if (mode == "cpu_ns") {
        need(3);
        return cmd_cpu_ns(static_cast<pid_t>(to_long(argv[2], "pid")));
    }
    if (mode == "launch") {
        need(6);
        return cmd_launch(argv[2], argv[3], static_cast<int>(to_long(argv[4], "timeout")), argv + 5);
    }
    usage();
}
