// The floor of the listener's cost: a minimal blocking recv loop that reads
// each datagram's address in place and looks it up in a small table, and
// answers a mapped ",T" with its ",F" at once. No clipboard, no log, no
// decoding beyond the address: what the kernel and one lookup cost.
//
//   bench-floor [--sender] PORT_FILE RESET_PORT PARAM...
//     binds 127.0.0.1 on a free port, writes it to PORT_FILE, serves until SIGTERM.
//     --sender: reads each sender's address with the datagram and drops what
//     does not come from 127.0.0.1, the least a listener that checks its
//     sender does (Tessarune must); without it the floor never asks who sent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

struct Hash
{
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

std::vector<unsigned char> padded(const std::string &s)
{
    std::vector<unsigned char> out(s.begin(), s.end());
    do
        out.push_back(0);
    while (out.size() % 4);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    const bool check_sender = argc > 1 && std::strcmp(argv[1], "--sender") == 0;
    if (check_sender) {
        --argc;
        ++argv;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench-floor [--sender] PORT_FILE RESET_PORT PARAM...\n");
        return 2;
    }
    std::signal(SIGTERM, [](int) { std::_Exit(0); });
    std::unordered_set<std::string, Hash, std::equal_to<>> table;
    for (int i = 3; i < argc; ++i)
        table.insert(std::string("/avatar/parameters/") + argv[i]);

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
        std::perror("bind");
        return 1;
    }
    const int size = 8 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socklen_t len = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&at), &len);
    if (FILE *f = std::fopen(argv[1], "w")) {
        std::fprintf(f, "%u\n", ntohs(at.sin_port));
        std::fclose(f);
    }
    sockaddr_in reset{};
    reset.sin_family = AF_INET;
    reset.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    reset.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));

    static unsigned char buffer[65536];
    for (;;) {
        sockaddr_storage from; // written by recvfrom, read only with --sender
        socklen_t from_len = sizeof from;
        const ssize_t n = check_sender
                              ? ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &from_len)
                              : ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            continue;
        if (check_sender
            && (from.ss_family != AF_INET
                || reinterpret_cast<const sockaddr_in *>(&from)->sin_addr.s_addr != htonl(INADDR_LOOPBACK)))
            continue;
        const void *nul = std::memchr(buffer, 0, static_cast<std::size_t>(n));
        if (!nul)
            continue;
        const std::string_view address(reinterpret_cast<const char *>(buffer),
                                       static_cast<std::size_t>(static_cast<const unsigned char *>(nul) - buffer));
        const auto it = table.find(address);
        if (it == table.end())
            continue;
        std::vector<unsigned char> answer = padded(*it);
        const auto tags = padded(",F");
        answer.insert(answer.end(), tags.begin(), tags.end());
        ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr *>(&reset), sizeof reset);
    }
}
