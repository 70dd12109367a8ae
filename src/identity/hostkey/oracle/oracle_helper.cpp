// Prints host keys, signed statements and canonical origins for
// check_oracle.py, which judges them with Python's own Ed25519, SHA-256,
// base32 and IDNA. Output lines (hex for bytes):
//   key <seed> <public key> <kfp> <access fingerprint>
//   stmt <kind> <public key> <signature> <fields as JSON>
//   raw <purpose> <public key> <message> <signature>
//   origin <input> <canonical origin, or "-" when refused>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec.h"
#include "core/json.h"
#include "identity/hostkey/key.h"
#include "identity/hostkey/origin.h"
#include "identity/hostkey/statements.h"

namespace qv::hostkey {
namespace {

void Line(const std::string& s) { std::printf("%s\n", s.c_str()); }

int Die(const std::string& what) {
  std::fprintf(stderr, "oracle helper: %s\n", what.c_str());
  return 1;
}

std::string Hex(std::string_view s) { return HexEncode(s); }

void Stmt(std::string_view kind, const Key& key, const std::string& sig, const json::Value& f) {
  Line("stmt " + std::string(kind) + " " + Hex(key.PublicKey()) + " " + Hex(sig) + " " +
       json::Write(f));
}

int SignAll(const Key& key) {
  const std::string kfp = key.Fingerprint();
  {
    ProofParams p{"host.example:8443", "sess-1\tx", "inst 2", "chal\x01lenge"};
    auto proof = key.SignProof(p);
    auto signin = key.SignSigninProof(p);
    if (!proof || !signin) return Die("proof refused");
    json::Value f = {{"origin", p.origin},
                     {"session_id", p.session_id},
                     {"instance_id", p.instance_id},
                     {"host_challenge", p.challenge},
                     {"kfp", kfp}};
    Stmt("proof", key, proof->signature, f);
    Stmt("signin-proof", key, signin->signature, f);
  }
  {
    EnrollStart in{.origin = "xn--bcher-kva.example",
                   .pkce_challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM",
                   .loopback_port = 49152,
                   .key_scope = "user",
                   .device_id = "0123456789abcdef0123456789abcdef",
                   .hostname = "Zo\xc3\xab's Mac \xc2\x85",
                   .os = "Debian GNU/Linux 12 (bookworm)",
                   .ts = 1767225600};
    auto s = key.SignEnrollStart(in);
    if (!s) return Die("enroll start refused: " + s.error().Text());
    Stmt("enroll-start", key, s->signature,
         {{"origin", in.origin},
          {"kfp", kfp},
          {"pkce_challenge", in.pkce_challenge},
          {"loopback_port", in.loopback_port},
          {"key_scope", in.key_scope},
          {"device_id", in.device_id},
          {"hostname", in.hostname},
          {"os", in.os},
          {"ts", in.ts}});
  }
  {
    EnrollDecline in{"example.com", "enr_123"};
    auto s = key.SignEnrollDecline(in);
    if (!s) return Die("decline refused");
    Stmt("enroll-decline", key, s->signature,
         {{"origin", in.origin}, {"enroll_id", in.enroll_id}, {"kfp", kfp}});
  }
  {
    EnrollFinish in{"example.com", "enr_123", "code-XYZ"};
    auto s = key.SignEnrollFinish(in);
    if (!s) return Die("finish refused");
    Stmt("enroll-finish", key, s->signature,
         {{"origin", in.origin}, {"enroll_id", in.enroll_id}, {"kfp", kfp}, {"code", in.code}});
  }
  for (std::string nonce : {"", "n0nce-value"}) {
    EnrollComplete in{"example.com", "enr_123", "own_9", nonce};
    auto s = key.SignEnrollComplete(in);
    if (!s) return Die("complete refused");
    Stmt("enroll-complete", key, s->signature,
         {{"origin", in.origin},
          {"enroll_id", in.enroll_id},
          {"kfp", kfp},
          {"owner_id", in.owner_id},
          {"nonce", in.nonce}});
  }
  {
    Unenroll in{"[2001:db8::1]:8443", "cmp_42", 1767225601, "AAAAAAAAAAAAAAAAAAAAAA"};
    auto s = key.SignUnenroll(in);
    if (!s) return Die("unenroll refused");
    Stmt("unenroll", key, s->signature,
         {{"origin", in.origin},
          {"computer_id", in.computer_id},
          {"kfp", kfp},
          {"ts", in.ts},
          {"nonce", in.nonce}});
  }
  {
    RotationStart in{"example.com", "cmp_42",
                     "sess_7",      "OLDKFPOLDKFPOLDKFPOLDKFPOL",
                     kfp,           "0123456789abcdef0123456789abcdef",
                     1767225602};
    auto s = key.SignRotateStart(in);
    if (!s) return Die("rotate start refused");
    Stmt("rotate-start", key, s->signature,
         {{"origin", in.origin},
          {"computer_id", in.computer_id},
          {"session_id", in.session_id},
          {"old_kfp", in.old_kfp},
          {"new_kfp", in.new_kfp},
          {"device_id", in.device_id},
          {"ts", in.ts}});
  }
  {
    Rotation in{"example.com", "cmp_42",
                "sess_7",      "own_9",
                kfp,           "NEWKFPNEWKFPNEWKFPNEWKFPNE",
                "machine",     "0123456789abcdef0123456789abcdef",
                1767225603};
    auto s = key.SignRotate(in);
    if (!s) return Die("rotate refused");
    Stmt("rotate", key, s->signature,
         {{"origin", in.origin},
          {"computer_id", in.computer_id},
          {"session_id", in.session_id},
          {"owner_id", in.owner_id},
          {"old_kfp", in.old_kfp},
          {"new_kfp", in.new_kfp},
          {"key_scope", in.key_scope},
          {"device_id", in.device_id},
          {"ts", in.ts}});
  }
  {
    std::string hash(32, '\0');
    for (int i = 0; i < 32; ++i) hash[i] = static_cast<char>(i * 7 + 1);
    auto statement = PQSessionStatement(hash);
    if (!statement) return Die("pqsession refused");
    auto sig = key.Sign(kPurposePQSession, *statement);
    if (!sig) return Die("pqsession sign refused");
    Stmt("pqsession", key, *sig, {{"hash", Hex(hash)}});
  }
  {
    // The longest statement, with bytes of every value after the prefix.
    std::string statement = PurposePrefix(kPurposeClaim);
    for (std::size_t i = 0; statement.size() < kMaxStatementBytes; ++i) {
      statement += static_cast<char>(i & 0xff);
    }
    auto sig = key.Sign(kPurposeClaim, statement);
    if (!sig) return Die("longest statement refused");
    Line("raw claim " + Hex(key.PublicKey()) + " " + Hex(statement) + " " + Hex(*sig));
  }
  {
    auto prefix = AccessPrefix(kAccessApplied, key.PublicKey());
    if (!prefix) return Die("access prefix refused");
    const std::string document = *prefix + std::string(32, '\x5a');
    auto sig = key.SignAccess(kAccessApplied, document);
    if (!sig) return Die("access document refused");
    Line("raw access_applied " + Hex(key.PublicKey()) + " " + Hex(document) + " " + Hex(*sig));
  }
  return 0;
}

int Main() {
  std::vector<std::string> seeds;
  for (std::string_view hex : {
           "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
           "0000000000000000000000000000000000000000000000000000000000000000",
           "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       }) {
    seeds.push_back(*HexDecode(hex));
  }
  for (int i = 0; i < 5; ++i) {
    std::array<unsigned char, 32> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return Die("RAND_bytes");
    seeds.emplace_back(reinterpret_cast<const char*>(raw.data()), raw.size());
  }
  for (const std::string& seed : seeds) {
    auto key = Key::FromSeed(seed, "dev", std::chrono::system_clock::time_point{});
    if (!key) return Die(key.error().Text());
    Line("key " + Hex(seed) + " " + Hex((*key)->PublicKey()) + " " + (*key)->Fingerprint() + " " +
         AccessFingerprint((*key)->PublicKey()));
    if (int rc = SignAll(**key); rc != 0) return rc;
  }

  for (std::string_view host : {
           "example.com",
           "EXAMPLE.COM:443",
           "Example.com:80",
           "example.com:8443",
           "example.com:08443",
           "example.com.",
           "example.com:",
           "B\xc3\xbc"
           "cher.example",
           "fa\xc3\x9f.de",
           "\xef\xbc\xa1\xef\xbc\xa2\xef\xbc\xa3.com",
           "xn--bcher-kva.example",
           "127.0.0.1:80",
           "10.0.0.1:9000",
           "[::1]:9000",
           "[2001:DB8:0:0:0:0:0:1]:8443",
           "[2001:db8:0:0:1:0:0:1]",
           "[0:0:0:0:0:0:0:0]",
           "[2001:db8::0:1]:443",
           "[fe80:0:0:0:0:0:0:1]",
           "[::ffff:1.2.3.4]",
           "[1.2.3.4]",
           "::1",
           "a_b.com",
           "-bad.example",
           "bad-.example",
           "ab--c.example",
           "exa mple.com",
           "user@host",
           "host/path",
           "example.com:0",
           "example.com:65536",
           "example.com:+80",
           "example.com:65535",
           "\xe2\x98\x83.net",
           "x\xe2\x80\x8dy.com",
           "1.2.3.4.",
       }) {
    auto canon = CanonicalOrigin(host);
    Line("origin " + Hex(host) + " " + (canon ? Hex(*canon) : std::string("-")));
  }
  return 0;
}

}  // namespace
}  // namespace qv::hostkey

int main() { return qv::hostkey::Main(); }
