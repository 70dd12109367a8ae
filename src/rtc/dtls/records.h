// DTLS record framing on the way out: OpenSSL writes its records one after
// another into a memory BIO, and this puts them back into datagrams.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qv::rtc::dtls {

// Bytes of a DTLS record header: type, version, epoch, sequence, length.
inline constexpr size_t kRecordHeaderBytes = 13;

// Cuts `stream` into its records and packs whole records, in order, into
// datagrams of at most `mtu` bytes (RFC 6347 §4.1.1 allows several records
// per datagram). A record larger than `mtu` travels alone. A trailing
// fragment that is not a whole record is sent as it is, so nothing OpenSSL
// wrote is lost.
std::vector<std::vector<uint8_t>> PackRecords(std::span<const uint8_t> stream, size_t mtu);

// A write-only BIO for the SSL object: every record OpenSSL writes is
// appended to `out`, which the owner cuts with PackRecords. It reports no
// bytes pending, so OpenSSL sizes each handshake fragment for a whole
// datagram; a plain memory BIO would make it count the records written
// earlier against the MTU and cut tiny fragments. `out` must outlive the BIO.
BIO* NewRecordSink(std::vector<uint8_t>* out);

// RFC 7983 demultiplexing: DTLS owns first bytes 20 to 63.
inline bool LooksLikeDtls(std::span<const uint8_t> packet) {
  return !packet.empty() && packet[0] >= 20 && packet[0] <= 63;
}

}  // namespace qv::rtc::dtls
