// A nameserver that knows no names: every query is answered at once with
// "no such name" (NXDOMAIN). ircd-hybrid looks up the name of every client
// that connects and cannot be told not to; with this as its nameserver the
// lookup costs it one round trip on loopback instead of a wait for a real
// nameserver, or for a timeout where there is none.
//
//   pratlin-bench-dns <loopback address>   answers on <address>:53 (UDP),
//                                           prints "ready" once bound
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: pratlin-bench-dns <loopback address>\n");
        return 2;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1
        || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::perror("pratlin-bench-dns: bind");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    unsigned char packet[4096];
    for (;;) {
        sockaddr_in from {};
        socklen_t length = sizeof from;
        const ssize_t n =
            recvfrom(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&from), &length);
        if (n < 12)
            continue;
        // The header of the query becomes the answer's: a response (QR), the
        // same opcode and "recursion desired", recursion available, NXDOMAIN;
        // the question stays, there are no records.
        packet[2] = static_cast<unsigned char>(0x80 | (packet[2] & 0x79));
        packet[3] = 0x80 | 3;
        std::memset(packet + 6, 0, 6);
        sendto(fd, packet, std::size_t(n), 0, reinterpret_cast<sockaddr *>(&from), length);
    }
}
