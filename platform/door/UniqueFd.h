// An owned file descriptor: closed exactly once, by whoever holds it last. Movable, not
// copyable. Not thread-safe (like any value); the descriptor itself may be used from any
// thread. Header-only, for the door and any other piece that owns descriptors.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tmv {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of fd (-1: none).
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (keeping errno) and takes fd.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      int saved = errno;
      ::close(fd_);  // on Linux the descriptor is gone even when close reports EINTR
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace tmv
