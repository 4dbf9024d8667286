/*
 * Makes an IPv4 socket, turns its options on, binds it and hands the open descriptor to the
 * caller; each system call that fails throws with its own errno.
 */
#include "intake/socket_setup.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace nh3::intake {

core::FileDescriptor bound_socket(int type, unsigned short port, std::initializer_list<int> also_on) {
    core::FileDescriptor fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd) throw std::system_error(errno, std::system_category(), "socket");
    int one = 1;
    // Set before the bind, which consults it: a restarted server can then take a port whose old
    // connections linger in TIME_WAIT.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        throw std::system_error(errno, std::system_category(), "setsockopt");
    // Each option gets the int 1, so only on/off options fit here.
    for (int option : also_on) {
        if (::setsockopt(fd.get(), SOL_SOCKET, option, &one, sizeof one) != 0)
            throw std::system_error(errno, std::system_category(), "setsockopt");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::system_error(errno, std::system_category(), "bind 0.0.0.0:" + std::to_string(port));
    return fd;
}

}  // namespace nh3::intake
