#include "rtc/dtls/records.h"

#include <openssl/bio.h>

namespace qv::rtc::dtls {
namespace {

int SinkWrite(BIO* bio, const char* data, int len) {
  if (len <= 0) return 0;
  auto* out = static_cast<std::vector<uint8_t>*>(BIO_get_data(bio));
  out->insert(out->end(), data, data + len);
  return len;
}

long SinkCtrl(BIO*, int cmd, long, void*) {
  // Flushing succeeds; everything else (pending bytes, MTU queries, datagram
  // overhead) answers 0.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int SinkCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SinkMethod() {
  // Made once and kept for the life of the process, as OpenSSL's own are.
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qv dtls records");
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(m, SinkWrite);
    BIO_meth_set_ctrl(m, SinkCtrl);
    BIO_meth_set_create(m, SinkCreate);
    return m;
  }();
  return method;
}

}  // namespace

BIO* NewRecordSink(std::vector<uint8_t>* out) {
  const BIO_METHOD* method = SinkMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio != nullptr) BIO_set_data(bio, out);
  return bio;
}

std::vector<std::vector<uint8_t>> PackRecords(std::span<const uint8_t> stream, size_t mtu) {
  std::vector<std::vector<uint8_t>> datagrams;
  std::vector<uint8_t> current;
  size_t at = 0;
  while (at < stream.size()) {
    size_t len = stream.size() - at;
    if (len >= kRecordHeaderBytes) {
      const size_t body = static_cast<size_t>(stream[at + 11]) << 8 | stream[at + 12];
      if (kRecordHeaderBytes + body <= len) len = kRecordHeaderBytes + body;
    }
    if (!current.empty() && current.size() + len > mtu) {
      datagrams.push_back(std::move(current));
      current.clear();
    }
    current.insert(current.end(), stream.begin() + static_cast<ptrdiff_t>(at),
                   stream.begin() + static_cast<ptrdiff_t>(at + len));
    at += len;
  }
  if (!current.empty()) datagrams.push_back(std::move(current));
  return datagrams;
}

}  // namespace qv::rtc::dtls
