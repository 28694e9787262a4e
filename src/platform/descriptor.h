// A POSIX file descriptor owned for a scope, for the Linux platform, cartemu and their tests.
#pragma once

#include <unistd.h>

#include <utility>

namespace cartflash {

// Closed when it goes out of scope; -1 holds nothing.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&&) = delete;

    bool ok() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // Closes now, so that a failing close (a full disk) can be told. False also when it held
    // nothing.
    bool close() { return fd_ >= 0 && ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

}  // namespace cartflash
