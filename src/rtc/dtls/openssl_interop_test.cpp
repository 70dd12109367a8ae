// The transport against an implementation we did not write: the openssl
// command line's DTLS client and server, over real UDP on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/format.h"
#include "core/scoped_temp_dir.h"
#include "rtc/dtls/test_util.h"
#include "rtc/dtls/transport.h"
#include "testing/child_process.h"
#include "testing/wait_until.h"

namespace qv::rtc::dtls {
namespace {

using namespace std::chrono_literals;

// One UDP socket on 127.0.0.1 carrying a transport's datagrams: a reader
// thread hands what arrives to the transport, Send answers the last sender.
class UdpAdapter {
 public:
  UdpAdapter() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      socklen_t len = sizeof addr;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
  }
  ~UdpAdapter() {
    Stop();
    if (fd_ >= 0) close(fd_);
  }

  // Ends the reader thread, which calls into the transport given to Run.
  void Stop() {
    if (reader_.joinable()) {
      reader_.request_stop();
      reader_.join();
    }
  }

  // Stops the reader when it goes; declared after the transport, it ends the
  // reader before the transport, also when an assertion returns early.
  struct Reading {
    explicit Reading(UdpAdapter* u) : udp(u) {}
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    ~Reading() { udp->Stop(); }
    UdpAdapter* udp;
  };

  int port() const { return port_; }

  void SetPeerPort(int port) {
    std::lock_guard lock(mu_);
    peer_.sin_family = AF_INET;
    peer_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer_.sin_port = htons(static_cast<uint16_t>(port));
    have_peer_ = true;
  }

  [[nodiscard]] Reading Run(Transport* transport) {
    Start(transport);
    return Reading{this};
  }

  void Start(Transport* transport) {
    reader_ = std::jthread([this, transport](std::stop_token stop) {
      std::vector<uint8_t> buf(65536);
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        {
          std::lock_guard lock(mu_);
          peer_ = from;
          have_peer_ = true;
        }
        transport->HandlePacket(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      }
    });
  }

  bool Send(std::span<const uint8_t> datagram) {
    sockaddr_in to;
    {
      std::lock_guard lock(mu_);
      if (!have_peer_) return false;
      to = peer_;
    }
    return sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(datagram.size());
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  sockaddr_in peer_{};
  bool have_peer_ = false;
  std::jthread reader_;
};

// The openssl binary with its standard input written by the test and its
// standard output and error read together.
class OpensslProcess {
 public:
  // An error text, or empty on success.
  std::string Spawn(const std::vector<std::string>& args) {
    const auto path = test::FindProgram("openssl");
    if (!path) return "the openssl binary is not on PATH; install the openssl package";
    test::ChildOptions options;
    options.program = *path;
    options.args = args;
    options.in = test::Stream::kCapture;
    options.err_to_out = true;
    auto child = test::ChildProcess::Start(std::move(options));
    if (!child) return child.error().Text();
    child_ = std::move(*child);
    return "";
  }

  void Write(std::string_view text) {
    if (child_) (void)child_->Write(text);
  }
  void CloseStdin() {
    if (child_) child_->CloseInput();
  }

  // Waits until the output contains `needle` or `bound` passes.
  bool WaitOutput(std::string_view needle, std::chrono::milliseconds bound = 10s) {
    return child_ && child_->WaitForOutput(needle, bound);
  }

  // The port a server tool reports in its "ACCEPT 127.0.0.1:<port>" line;
  // 0 when none came within `bound`.
  int AcceptedPort(std::chrono::milliseconds bound = 10s) {
    constexpr std::string_view kAccept = "ACCEPT 127.0.0.1:";
    if (!WaitOutput(kAccept, bound)) return 0;
    std::string line;
    test::WaitUntil(
        [&] {
          const std::string out = output();
          const std::size_t at = out.find(kAccept) + kAccept.size();
          const std::size_t end = out.find('\n', at);
          if (end == std::string::npos) return false;
          line = out.substr(at, end - at);
          return true;
        },
        bound);
    return line.empty() ? 0 : std::atoi(line.c_str());
  }

  bool Exited(std::chrono::milliseconds bound) { return child_ && child_->Wait(bound).has_value(); }

  std::string output() const { return child_ ? child_->Output() : std::string(); }

 private:
  std::unique_ptr<test::ChildProcess> child_;
};

std::string Hex(const std::vector<uint8_t>& parts) {
  std::string out;
  for (uint8_t b : parts) out += Sprintf("%02X", b);
  return out;
}

// The exporter output of the openssl tool: client key, server key, client
// salt, server salt (RFC 5764 §4.2), as one hex string.
std::string ExpectedExport(const SrtpKeyMaterial& keys, Role our_role) {
  const bool client = our_role == Role::kClient;
  const auto& ck = client ? keys.local_key : keys.remote_key;
  const auto& sk = client ? keys.remote_key : keys.local_key;
  const auto& cs = client ? keys.local_salt : keys.remote_salt;
  const auto& ss = client ? keys.remote_salt : keys.local_salt;
  std::vector<uint8_t> all;
  for (const auto* p : {&ck, &sk, &cs, &ss}) all.insert(all.end(), p->begin(), p->end());
  return Hex(all);
}

class OpensslInteropTest : public ::testing::TestWithParam<Role> {};

TEST_P(OpensslInteropTest, HandshakeDataKeysAndCloseAgainstTheOpensslTool) {
  const Role our_role = GetParam();
  auto ours = Certificate::Generate();
  auto theirs = Certificate::Generate();
  ASSERT_TRUE(ours.has_value() && theirs.has_value());
  auto dir = ScopedTempDir::Create(std::filesystem::temp_directory_path());
  ASSERT_TRUE(dir.has_value());
  const std::string cert_path = (dir->path() / "peer.pem").string();
  const std::string key_path = (dir->path() / "peer.key").string();
  std::ofstream(cert_path) << (*theirs)->CertificatePem();
  std::ofstream(key_path) << (*theirs)->PrivateKeyPem();

  UdpAdapter udp;
  ASSERT_GT(udp.port(), 0);
  testing::Recorder rec;
  TransportConfig config;
  config.certificate = *ours;
  config.role = our_role;
  config.remote_fingerprint.value = (*theirs)->Fingerprint();
  config.send = [&udp](std::span<const uint8_t> d) { return udp.Send(d); };
  config.on_state = [&rec](State s) { rec.OnState(s); };
  config.initial_retransmit = 200ms;
  auto transport = Transport::Create(std::move(config), RealClock());
  ASSERT_TRUE(transport.has_value()) << transport.error().Text();
  Transport* t = transport->get();
  t->SetReceiver([&rec](std::span<const uint8_t> d) { rec.OnData(d); });
  const auto reading = udp.Run(t);

  const std::vector<std::string> common = {"-dtls1_2",
                                           "-cert",
                                           cert_path,
                                           "-key",
                                           key_path,
                                           "-use_srtp",
                                           "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80",
                                           "-keymatexport",
                                           "EXTRACTOR-dtls_srtp",
                                           "-keymatexportlen",
                                           "56",
                                           "-mtu",
                                           "1200"};
  std::vector<std::string> args;
  if (our_role == Role::kServer) {
    args = {"s_client", "-connect", Sprintf("127.0.0.1:%d", udp.port())};
  } else {
    // Port 0: the tool binds a port of its own choice and reports it, so no
    // port is ever released and taken again.
    args = {"s_server", "-accept", "127.0.0.1:0", "-verify", "1"};
  }
  args.insert(args.end(), common.begin(), common.end());
  OpensslProcess tool;
  const std::string spawn_error = tool.Spawn(args);
  ASSERT_EQ(spawn_error, "") << spawn_error;
  if (our_role == Role::kClient) {
    const int tool_port = tool.AcceptedPort();
    ASSERT_GT(tool_port, 0) << tool.output();
    udp.SetPeerPort(tool_port);
  }
  ASSERT_TRUE(t->Start().has_value());
  ASSERT_TRUE(rec.WaitState(State::kConnected)) << tool.output();
  EXPECT_EQ(t->VersionText(), "FEFD");
  EXPECT_EQ(t->NegotiatedGroup(), "X25519");
  EXPECT_EQ(t->SelectedSrtpProfile(), SrtpProfile::kAeadAes128Gcm);
  EXPECT_TRUE(std::ranges::equal(t->RemoteCertificateDer(), (*theirs)->Der()));

  // The tool prints its exporter output once the handshake is done.
  ASSERT_TRUE(tool.WaitOutput("Keying material: ")) << tool.output();
  ASSERT_TRUE(tool.WaitOutput("SRTP Extension negotiated, profile=SRTP_AEAD_AES_128_GCM"))
      << tool.output();
  auto keys = t->ExportSrtpKeys();
  ASSERT_TRUE(keys.has_value()) << keys.error().Text();
  const std::string want_keys = ExpectedExport(*keys, our_role);
  ASSERT_TRUE(tool.WaitOutput("Keying material: " + want_keys)) << tool.output();

  tool.Write("hello from the tool\n");
  ASSERT_TRUE(rec.WaitData(1)) << tool.output();
  const auto data = rec.Data();
  const std::string got(data[0].begin(), data[0].end());
  EXPECT_EQ(got, "hello from the tool\n");
  const std::string reply = "reply from the transport\n";
  ASSERT_TRUE(t->Send(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size())));
  EXPECT_TRUE(tool.WaitOutput(reply)) << tool.output();

  if (our_role == Role::kServer) {
    // The client tool ends on end of input, with a close_notify.
    tool.CloseStdin();
    EXPECT_TRUE(rec.WaitState(State::kClosed)) << tool.output();
    EXPECT_FALSE(t->Failure().has_value());
  } else {
    // Our close_notify makes the server tool report the end of the session.
    t->Close();
    EXPECT_TRUE(tool.WaitOutput("DONE")) << tool.output();
  }
  t->Close();
  EXPECT_EQ(t->GetState(), State::kClosed);
}

TEST(OpensslInteropRefusalTest, AClientWithoutCertificateIsRefused) {
  auto ours = Certificate::Generate();
  auto theirs = Certificate::Generate();
  ASSERT_TRUE(ours.has_value() && theirs.has_value());
  UdpAdapter udp;
  ASSERT_GT(udp.port(), 0);
  testing::Recorder rec;
  TransportConfig config;
  config.certificate = *ours;
  config.role = Role::kServer;
  config.remote_fingerprint.value = (*theirs)->Fingerprint();
  config.send = [&udp](std::span<const uint8_t> d) { return udp.Send(d); };
  config.on_state = [&rec](State s) { rec.OnState(s); };
  auto transport = Transport::Create(std::move(config), RealClock());
  ASSERT_TRUE(transport.has_value()) << transport.error().Text();
  Transport* t = transport->get();
  t->SetReceiver([&rec](std::span<const uint8_t> d) { rec.OnData(d); });
  const auto reading = udp.Run(t);
  ASSERT_TRUE(t->Start().has_value());

  OpensslProcess tool;
  const std::string spawn_error =
      tool.Spawn({"s_client", "-dtls1_2", "-connect", Sprintf("127.0.0.1:%d", udp.port())});
  ASSERT_EQ(spawn_error, "") << spawn_error;
  ASSERT_TRUE(rec.WaitState(State::kFailed)) << tool.output();
  ASSERT_TRUE(t->Failure().has_value());
  EXPECT_NE(t->Failure()->Text().find("peer did not return a certificate"), std::string::npos)
      << t->Failure()->Text();
  tool.Write("never delivered\n");
  EXPECT_TRUE(tool.Exited(5s)) << tool.output();
  EXPECT_TRUE(rec.Data().empty());
  EXPECT_TRUE(t->RemoteCertificateDer().empty());
  t->Close();
}

INSTANTIATE_TEST_SUITE_P(Roles, OpensslInteropTest, ::testing::Values(Role::kServer, Role::kClient),
                         [](const auto& info) {
                           return info.param == Role::kServer ? std::string("WeServe")
                                                              : std::string("WeConnect");
                         });

}  // namespace
}  // namespace qv::rtc::dtls
