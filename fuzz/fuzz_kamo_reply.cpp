// Feeds arbitrary bytes to QVoAmo::read and QVoAmo::write as the device's
// reply datagram, sent by a loopback peer, and checks that the result is -1
// or a count no larger than asked and that nothing is written past the
// caller's n bytes.
//
// Input: byte 0 selects the operation and which reply fields the peer
// patches to the expected values (so that the fuzzer reaches the data
// path), byte 1 is the length asked for, the rest is the reply.

#include "devicemap.h"
#include "kamopacket.h"
#include "qvoamo.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

enum : uint8_t { OpWrite = 0x01, PatchHeader = 0x02, PatchId = 0x04 };

// A UDP peer that answers each request with the reply set for it.
class Peer
{
public:
    Peer()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            abort();
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
        worker = std::thread([this] { run(); });
    }

    void arm(const std::vector<uint8_t> &reply, uint8_t flags)
    {
        std::lock_guard<std::mutex> lock(mutex);
        pending = reply;
        pendingFlags = flags;
    }

    uint16_t port = 0;

private:
    void run()
    {
        for (;;) {
            uint8_t request[512];
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t got = recvfrom(fd, request, sizeof request, 0,
                                         reinterpret_cast<sockaddr *>(&from), &fromLen);
            if (got < 8)
                continue;
            std::vector<uint8_t> reply;
            uint8_t flags;
            {
                std::lock_guard<std::mutex> lock(mutex);
                reply = pending;
                flags = pendingFlags;
            }
            if ((flags & PatchHeader) && reply.size() >= 2) {
                reply[0] = Kamo::Version;
                reply[1] = request[1] == Kamo::CommandWrite ? Kamo::ReplyWrite : Kamo::ReplyRead;
            }
            if ((flags & PatchId) && reply.size() >= 3)
                reply[2] = request[2];
            sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), fromLen);
        }
    }

    int fd = -1;
    std::mutex mutex;
    std::vector<uint8_t> pending;
    uint8_t pendingFlags = 0;
    std::thread worker;
};

QVoAmo *client;
Peer *peer;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    peer = new Peer;
    client = new QVoAmo;
    client->targetAddress = QHostAddress(QHostAddress::LocalHost);
    client->targetPort = peer->port;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 2 + QVoAmo::ReplyBufferSize)
        return 0;
    const uint8_t flags = data[0];
    const int n = data[1];
    peer->arm(std::vector<uint8_t>(data + 2, data + size), flags);

    constexpr int Guard = 64;
    constexpr uint8_t Fill = 0xA5;
    std::vector<char> buffer(size_t(n + Guard), char(Fill));
    const int result = (flags & OpWrite) ? client->write(DeviceMap::EepromBase, buffer.data(), n)
                                         : client->read(DeviceMap::RamSettings, buffer.data(), n);
    if (result != -1 && (result < 0 || result > n)) {
        fprintf(stderr, "result %d for n %d\n", result, n);
        abort();
    }
    if ((flags & OpWrite) && result != -1 && result != n)
        abort();
    for (int i = n; i < n + Guard; ++i) {
        if (uint8_t(buffer[size_t(i)]) != Fill) {
            fprintf(stderr, "byte %d past the %d asked for was written\n", i, n);
            abort();
        }
    }
    return 0;
}
