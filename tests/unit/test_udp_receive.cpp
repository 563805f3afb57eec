// The Linux receiving socket when the OS keeps failing its reads: the
// descriptor is really replaced by one that is not a socket, so every
// recvmmsg() fails at once. The failure is reported once, the reader pauses
// instead of spinning a core, and stop() still ends it.

#include "osc/platform/udp.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace tessarune;
using namespace std::chrono_literals;

namespace {

// The socket descriptors this process holds.
std::set<int> socket_descriptors()
{
    std::set<int> found;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &name : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        if (QFileInfo(fds.filePath(name)).symLinkTarget().contains(QLatin1String("socket:")))
            found.insert(name.toInt());
    }
    return found;
}

double process_cpu_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool send_to(uint16_t port, const char *text)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool sent = ::sendto(fd, text, std::strlen(text), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) > 0;
    ::close(fd);
    return sent;
}

class Recorder final : public platform::UdpReceiveSocket::Handler
{
public:
    void datagram(const platform::SenderAddress &, const uint8_t *, std::size_t) override { ++datagrams; }
    void receive_failed(const std::string &why) override
    {
        const std::lock_guard lock(mutex);
        failures.push_back(why);
    }
    std::vector<std::string> failures_seen()
    {
        const std::lock_guard lock(mutex);
        return failures;
    }

    std::atomic<int> datagrams{0};

private:
    std::mutex mutex;
    std::vector<std::string> failures;
};

} // namespace

class TestUdpReceive : public QObject
{
    Q_OBJECT

private slots:
    void failing_reads_are_reported_once_and_do_not_spin();
};

void TestUdpReceive::failing_reads_are_reported_once_and_do_not_spin()
{
    const std::set<int> before = socket_descriptors();
    std::unique_ptr<platform::UdpReceiveSocket> socket;
    std::string error;
    QVERIFY2(platform::UdpReceiveSocket::bind("127.0.0.1", 0, socket, nullptr, &error), error.c_str());
    std::set<int> made;
    for (int fd : socket_descriptors())
        if (!before.contains(fd))
            made.insert(fd);
    QCOMPARE(made.size(), std::size_t{1});
    const int fd = *made.begin();
    const uint16_t port = socket->local_port();

    Recorder recorder;
    std::atomic<int> received{0};
    std::jthread reader([&] {
        while (socket->receive(recorder))
            ++received;
    });
    // Ends the reader before it is joined, also when a check fails.
    const std::unique_ptr<platform::UdpReceiveSocket, void (*)(platform::UdpReceiveSocket *)> stopper(
        socket.get(), [](platform::UdpReceiveSocket *s) { s->stop(); });
    QVERIFY(send_to(port, "first"));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.datagrams.load(), 1, 5000);

    // Another file in the socket's place: the read under way still returns
    // (it holds the socket), every later one fails with ENOTSOCK.
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    QVERIFY(null_fd >= 0);
    QVERIFY(::dup2(null_fd, fd) == fd);
    ::close(null_fd);
    QVERIFY(send_to(port, "wakes the read under way"));
    QTRY_VERIFY_WITH_TIMEOUT(!recorder.failures_seen().empty(), 5000);

    const double cpu_before = process_cpu_seconds();
    std::this_thread::sleep_for(1s);
    const double cpu_used = process_cpu_seconds() - cpu_before;

    const std::vector<std::string> failures = recorder.failures_seen();
    QCOMPARE(failures.size(), std::size_t{1});
    QVERIFY2(failures.front().find("recvmmsg failed") == 0, failures.front().c_str());
    // A reader retrying at once would have used about the whole second.
    QVERIFY2(cpu_used < 0.25, qPrintable(QStringLiteral("%1 s of CPU in one second").arg(cpu_used)));

    socket->stop();
    reader.join();
    QCOMPARE(received.load(), 2);
}

QTEST_GUILESS_MAIN(TestUdpReceive)
#include "test_udp_receive.moc"
