#include "host/instance_hand_over.h"

#include <QDeadlineTimer>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace doz::host {

namespace {

constexpr char kReopen[] = "reopen\n";

bool privateFolder(const QString &dir)
{
    struct stat info {};
    if (::stat(QFile::encodeName(dir).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

// Waits for the socket to be ready for the events, up to the deadline; false on a timeout or an error.
bool waitFor(int fd, short events, const QDeadlineTimer &deadline)
{
    pollfd one{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&one, 1, int(deadline.remainingTime()));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

class Socket {
public:
    Socket() : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    const int fd;
};

} // namespace

std::optional<QString> runtimeInstanceSocket()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return std::nullopt;
    return runtime + QStringLiteral("/doz-chat/instance");
}

bool handOverToRunning(const QString &socketPath, int waitMs)
{
    if (!privateFolder(QFileInfo(socketPath).absolutePath()))
        return false;
    const QByteArray path = QFile::encodeName(socketPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.isEmpty() || size_t(path.size()) >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    Socket socket;
    if (socket.fd < 0)
        return false;
    // A local connect is answered at once: refused, or no socket file, when nobody runs.
    if (::connect(socket.fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0)
        return false;
    const QDeadlineTimer deadline(waitMs);
    const char *left = kReopen;
    size_t count = sizeof(kReopen) - 1;
    while (count > 0) {
        if (!waitFor(socket.fd, POLLOUT, deadline))
            return false;
        const ssize_t sent = ::send(socket.fd, left, count, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        left += sent;
        count -= size_t(sent);
    }
    // The running one closes the connection once it has read the line.
    char ignored[64];
    while (waitFor(socket.fd, POLLIN, deadline)) {
        const ssize_t got = ::recv(socket.fd, ignored, sizeof(ignored), 0);
        if (got == 0 || (got < 0 && errno != EINTR))
            break;
    }
    return true;
}

} // namespace doz::host
