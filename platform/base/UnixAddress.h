// Unix socket addresses built in one place. Stateless; thread-safe.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string_view>

namespace tmv {

// Whether a name starting with '@' means the abstract namespace (Linux): the address then
// starts with a NUL byte and has no terminating one.
enum class AbstractNames { REFUSED, ALLOWED };

// Fills addr and len for `name`, a socket file's path (or "@name", where allowed). False
// when it is empty, holds a NUL byte or does not fit.
inline bool unixAddress(std::string_view name, AbstractNames abstract, sockaddr_un& addr,
                        socklen_t& len) {
  // An AF_UNIX address is the address family followed by the name; the layout is fixed
  // by the kernel's ABI.
  constexpr std::size_t kNameOffset = sizeof(sa_family_t);
  constexpr std::size_t kNameCapacity = sizeof(sockaddr_un) - kNameOffset;
  const bool isAbstract = abstract == AbstractNames::ALLOWED && !name.empty() && name[0] == '@';
  if (name.empty() || name.size() >= kNameCapacity || name.find('\0') != std::string_view::npos)
    return false;
  std::memset(&addr, 0, sizeof addr);
  const sa_family_t family = AF_UNIX;
  std::memcpy(&addr, &family, sizeof family);
  char* at = reinterpret_cast<char*>(&addr) + kNameOffset;
  std::memcpy(at, name.data(), name.size());
  if (isAbstract) at[0] = '\0';
  len = static_cast<socklen_t>(kNameOffset + name.size() + (isAbstract ? 0 : 1));
  return true;
}

}  // namespace tmv
