// A stopped server's claim on its port: a TCP socket bound to it that never listens.
//
// A server stopped to be started again must get its port back, but while nothing is bound there
// the port is free for anyone, and on a busy machine an outbound link's ephemeral port lands on
// it now and then (ports picked with 0 come from the same range): the restart's bind then fails
// with "address in use". A bound socket keeps the kernel from handing the port out, and a link
// to it is refused as to a port nobody holds. The hold and the listener both ask for address
// reuse, so the listener binds while the hold still stands and the port is never free.
#pragma once

#include <cstdint>
#include <string>

namespace vq::tools {

class PortHold {
 public:
  PortHold() = default;
  ~PortHold() { Release(); }
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;

  // Binds a socket to address:port (empty address: every address). Returns false, with the
  // system's reason in `error`, when the port cannot be held; a hold already taken is let go
  // first.
  bool Take(const std::string& address, int32_t port, std::string& error);
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace vq::tools
