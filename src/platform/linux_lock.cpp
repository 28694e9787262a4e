// The Linux device lock: a name in the kernel's abstract Unix socket namespace.
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/linux_parts.h"

namespace cartflash {

// The lock is a name in the kernel's abstract Unix socket namespace, bound by a socket of
// this process: while the socket is open no other socket can bind the name (EADDRINUSE),
// and the kernel drops the name with the socket's last descriptor, however the process
// ends (exit, crash, kill). There is no file: nothing to create, nothing left behind after
// a crash, no folder whose permissions differ between systems, and nothing a symlink could
// redirect. Every user of the host shares the name, so one user's update holds off
// another's, as it must; another user can bind the name too and so hold updates off (as
// anyone able to lock a shared file could), but can do nothing else through it: the socket
// never listens, so nobody can connect to it, and nothing is ever read from it. The name
// is the network namespace's: processes of one host see one name unless they run in
// network namespaces of their own (containers, and the end-to-end tests, which is how
// those keep out of each other's way).
LockOutcome SocketLock::take() {
    if (socket_.has_value()) {
        return LockOutcome::busy;
    }
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.ok()) {
        return LockOutcome::failed;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path[0] stays 0: the abstract namespace; the name follows without a terminator.
    constexpr std::size_t kNameRoom = sizeof(address.sun_path) - 1;
    const std::size_t length = std::min(name_.size(), kNameRoom);
    std::memcpy(address.sun_path + 1, name_.data(), length);
    const auto address_length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), address_length) != 0) {
        return errno == EADDRINUSE ? LockOutcome::busy : LockOutcome::failed;
    }
    socket_.emplace(std::move(socket));
    return LockOutcome::taken;
}

}  // namespace cartflash
