// The simulator as a UDP peer: its sockets, and the worker thread that
// receives requests, has them answered and sends the replies, delayed ones
// when they are due.

#include "kamosimulator.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// The longest wait of the worker's poll: keeps stop() prompt.
constexpr int PollMs = 20;

qint64 nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// An IPv4 address and port (host byte order) as the socket calls take them.
sockaddr_in socketAddress(quint32 address, quint16 port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    return sa;
}

} // namespace

bool KamoSimulator::start(const QHostAddress &address, quint16 port)
{
    if (running)
        return false;
    bool ok = false;
    const quint32 ipv4 = address.toIPv4Address(&ok);
    if (!ok)
        return false;

    auto openBound = [ipv4](quint16 wanted) {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return -1;
        const sockaddr_in sa = socketAddress(ipv4, wanted);
        if (::bind(s, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0) {
            ::close(s);
            return -1;
        }
        return s;
    };

    fd = openBound(port);
    if (fd < 0)
        return false;
    otherFd = openBound(0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (otherFd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length) != 0) {
        closeSockets();
        return false;
    }
    boundPort = ntohs(bound.sin_port);
    pending.clear();
    running = true;
    worker = std::thread(&KamoSimulator::run, this);
    return true;
}

void KamoSimulator::stop()
{
    running = false;
    if (worker.joinable())
        worker.join();
    closeSockets();
}

void KamoSimulator::closeSockets()
{
    if (fd >= 0)
        ::close(fd);
    if (otherFd >= 0)
        ::close(otherFd);
    fd = otherFd = -1;
}

quint16 KamoSimulator::port() const
{
    return boundPort;
}

void KamoSimulator::sendReply(int socket, const QByteArray &bytes, quint32 toAddress,
                              quint16 toPort)
{
    const sockaddr_in to = socketAddress(toAddress, toPort);
    ::sendto(socket, bytes.constData(), size_t(bytes.size()), 0,
             reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

// Sends the delayed replies that are due; how long the next poll may wait.
int KamoSimulator::sendDueReplies()
{
    int timeout = PollMs;
    const qint64 now = nowMs();
    for (int i = 0; i < pending.size();) {
        if (pending[i].dueMs <= now) {
            sendReply(fd, pending[i].bytes, pending[i].toAddress, pending[i].toPort);
            pending.removeAt(i);
        } else {
            timeout = int(qMin<qint64>(timeout, pending[i].dueMs - now));
            ++i;
        }
    }
    return timeout;
}

// Waits up to timeoutMs for a datagram; false when none came.
bool KamoSimulator::receive(int timeoutMs, QByteArray &request, quint32 &fromAddress,
                            quint16 &fromPort)
{
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    if (::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN))
        return false;

    char buffer[65536];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t received =
        ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
    if (received < 0)
        return false;
    request = QByteArray(buffer, int(received));
    fromAddress = ntohl(from.sin_addr.s_addr);
    fromPort = ntohs(from.sin_port);
    return true;
}

// Logs the request and answers it, unless the unit is absent.
void KamoSimulator::answer(const QByteArray &request, quint32 fromAddress, quint16 fromPort)
{
    Transaction t;
    t.request = request;
    Outgoing reply{QByteArray(), fd, 0};
    std::function<void(const Transaction &)> notify;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Under the lock: once setPresent(false) returns, nothing more
        // reaches this unit's memory.
        if (!present) {
            ++swallowed;
            return;
        }
        if (isKamoRequest(request))
            reply = perform(request, t);
        if (!t.answered)
            reply.bytes.clear();
        t.reply = reply.bytes;
        log.append(t);
        notify = observer;
    }

    // The observer runs before the reply goes out, while the client
    // still waits for it.
    if (notify)
        notify(t);
    if (t.answered) {
        if (reply.delayMs > 0)
            pending.append(
                PendingReply{reply.bytes, fromAddress, fromPort, nowMs() + reply.delayMs});
        else
            sendReply(reply.socket, reply.bytes, fromAddress, fromPort);
    }
}

void KamoSimulator::run()
{
    while (running) {
        const int timeout = sendDueReplies();
        QByteArray request;
        quint32 fromAddress = 0;
        quint16 fromPort = 0;
        if (receive(timeout, request, fromAddress, fromPort))
            answer(request, fromAddress, fromPort);
    }
}
