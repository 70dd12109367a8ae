// A line-oriented driver of the mlkem package for oracle tests.
//
// Reads one command per line on stdin and answers one line on stdout:
// "ok" followed by the results in hex, or "error <text>". Commands, with
// arguments in hex:
//
//   keygen <seed d||z>                 -> ok <ek> <dk>
//   encaps <ek> [<m>]                  -> ok <ct> <ss>
//   decaps <dk> <ct>                   -> ok <ss>
//   check-ek <ek>                      -> ok
//   xwing-keygen <seed>                -> ok <pk>
//   xwing-encaps <pk> [<eseed>]        -> ok <ct> <ss>
//   xwing-decaps <seed> <ct>           -> ok <ss>
//
// Secrets cross the pipe in the clear: a test tool, never shipped.
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/codec.h"
#include "core/error.h"
#include "identity/mlkem/mlkem.h"
#include "identity/mlkem/xwing.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

template <class B>
std::string Hex(const B& b) {
  return qv::HexEncode(std::span<const std::uint8_t>(b.data(), b.size()));
}

qv::Result<Bytes> Unhex(const std::string& text) {
  auto decoded = qv::HexDecode(text);
  if (!decoded) return qv::Fail(decoded.error());
  return Bytes(decoded->begin(), decoded->end());
}

qv::Result<std::string> Run(const std::string& command, const std::vector<Bytes>& args) {
  using namespace qv::mlkem;
  auto want = [&](std::size_t lo, std::size_t hi) {
    return args.size() >= lo && args.size() <= hi;
  };
  if (command == "keygen" && want(1, 1)) {
    auto key = KeyGen(args[0]);
    if (!key) return qv::Fail(key.error());
    return "ok " + Hex(key->EncapsulationKey()) + " " + Hex(key->Bytes());
  }
  if (command == "encaps" && want(1, 2)) {
    auto enc = args.size() == 2 ? Encapsulate(args[0], args[1]) : Encapsulate(args[0]);
    if (!enc) return qv::Fail(enc.error());
    return "ok " + Hex(enc->ciphertext) + " " + Hex(enc->shared_secret);
  }
  if (command == "decaps" && want(2, 2)) {
    auto ss = Decapsulate(args[0], args[1]);
    if (!ss) return qv::Fail(ss.error());
    return "ok " + Hex(*ss);
  }
  if (command == "check-ek" && want(1, 1)) {
    auto checked = CheckEncapsulationKey(args[0]);
    if (!checked) return qv::Fail(checked.error());
    return std::string("ok");
  }
  if (command == "xwing-keygen" && want(1, 1)) {
    auto key = XWingKeyGen(args[0]);
    if (!key) return qv::Fail(key.error());
    return "ok " + Hex(key->PublicKey());
  }
  if (command == "xwing-encaps" && want(1, 2)) {
    auto enc = args.size() == 2 ? XWingEncapsulate(args[0], args[1]) : XWingEncapsulate(args[0]);
    if (!enc) return qv::Fail(enc.error());
    return "ok " + Hex(enc->ciphertext) + " " + Hex(enc->shared_secret);
  }
  if (command == "xwing-decaps" && want(2, 2)) {
    auto key = XWingKeyGen(args[0]);
    if (!key) return qv::Fail(key.error());
    auto ss = XWingDecapsulate(*key, args[1]);
    if (!ss) return qv::Fail(ss.error());
    return "ok " + Hex(*ss);
  }
  return qv::Fail(qv::Error::New("unknown command or wrong number of arguments: " + command));
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, word;
    words >> command;
    if (command.empty()) continue;
    std::vector<Bytes> args;
    std::string reply;
    bool bad_hex = false;
    while (words >> word) {
      auto bytes = Unhex(word);
      if (!bytes) {
        reply = "error " + bytes.error().Text();
        bad_hex = true;
        break;
      }
      args.push_back(std::move(*bytes));
    }
    if (!bad_hex) {
      auto result = Run(command, args);
      reply = result ? *result : "error " + result.error().Text();
    }
    std::cout << reply << std::endl;
  }
  return 0;
}
