// The process-wide usrsctp stack, shared by every association.
//
// usrsctp is one global stack per process. It is initialised with the first
// registration and finished when the last one is released. We start it
// without its own threads (as root, its threaded start would also open raw
// SCTP sockets on the host's interfaces) and drive its timers from one thread
// of ours, "qv-sctp-timer", which lives exactly as long as the stack.
//
// Each registration owns one AF_CONN address: the value usrsctp hands back to
// conn_output and to the socket upcall. Those arrive on any thread, often
// with usrsctp's locks held, and are routed here to the registration's client
// for as long as it is registered; afterwards they are dropped, so a packet
// or an upcall for an association that is gone never touches freed memory.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/error.h"

struct socket;

namespace qv::rtc::sctp {

// What one registration receives from usrsctp. Both are called on usrsctp's
// paths (a caller of usrsctp_conninput or usrsctp_sendv, or the timer
// thread), possibly under usrsctp's locks: they must not block and must not
// call into usrsctp.
class UsrsctpClient {
 public:
  virtual ~UsrsctpClient() = default;
  // conn_output: one SCTP packet to put on the wire.
  virtual void OnOutgoingPacket(std::span<const uint8_t> packet) = 0;
  // The socket upcall: something to read, room to write, or a state change.
  virtual void OnSocketEvent() = 0;
};

class UsrsctpRegistration {
 public:
  // Registers `client`, starting usrsctp when it is the first.
  static Result<std::unique_ptr<UsrsctpRegistration>> Acquire(std::weak_ptr<UsrsctpClient> client);

  // Unregisters; when this was the last registration, finishes usrsctp
  // (waiting a bounded time for its sockets to go) and stops the timer thread.
  ~UsrsctpRegistration();
  UsrsctpRegistration(const UsrsctpRegistration&) = delete;
  UsrsctpRegistration& operator=(const UsrsctpRegistration&) = delete;

  // The AF_CONN address (sconn_addr) of this registration.
  void* address() const { return reinterpret_cast<void*>(id_); }

  // Routes the socket's upcall to this registration's client.
  void InstallUpcall(struct socket* sock) const;

  // Stops routing to the client and waits for calls already in it, so that
  // none starts or runs after this returns. Idempotent; the destructor calls
  // it.
  void Detach();

 private:
  explicit UsrsctpRegistration(uintptr_t id) : id_(id) {}

  const uintptr_t id_;
  bool detached_ = false;
};

// Keeps usrsctp running without an address of its own, so that an
// association started later does not start the stack (its initialisation and
// timer thread, several ms) on its own path. The stack finishes when the last
// registration or hold goes.
class UsrsctpHold {
 public:
  // Starts usrsctp when nothing holds it yet.
  static UsrsctpHold Acquire();

  UsrsctpHold(UsrsctpHold&& other) noexcept : held_(other.held_) { other.held_ = false; }
  UsrsctpHold& operator=(UsrsctpHold&& other) noexcept;
  UsrsctpHold(const UsrsctpHold&) = delete;
  UsrsctpHold& operator=(const UsrsctpHold&) = delete;
  ~UsrsctpHold();

 private:
  UsrsctpHold() = default;
  void Release();

  bool held_ = false;
};

// True while usrsctp is initialised (for tests of the reference count).
bool UsrsctpRunning();

}  // namespace qv::rtc::sctp
