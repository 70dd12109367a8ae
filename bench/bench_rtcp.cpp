// RTCP parsing on the sender's receive path: a compound SR + SDES (what a
// browser's audio/video sender puts in each report), and a transport-wide
// feedback reporting 100 packets (about 100 ms of video at 10 Mb/s) with a
// few losses and a reordering. Time per datagram is the ns/op column;
// bytes_per_second is the datagram rate.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "rtc/rtcp/reader.h"
#include "rtc/rtcp/transport_feedback.h"
#include "rtc/rtcp/writer.h"

namespace {

using namespace qv::rtc::rtcp;
using std::chrono::microseconds;

std::vector<uint8_t> SenderReportCompound() {
  const std::vector<Packet> packets = {
      SenderReport{.sender_ssrc = 0x1A2B3C4D,
                   .ntp_time = 0xEB1F6A3C80000000,
                   .rtp_timestamp = 3600000,
                   .packet_count = 12345,
                   .octet_count = 14000000,
                   .report_blocks = {ReportBlock{.ssrc = 0x5E6F7A8B,
                                                 .fraction_lost = 3,
                                                 .cumulative_lost = 17,
                                                 .extended_highest_sequence = 0x1F00A,
                                                 .jitter = 120,
                                                 .last_sr = 0x6A3C8000,
                                                 .delay_since_last_sr = 0x8000}}},
      SourceDescription{.chunks = {{0x1A2B3C4D, "JqCkHhQ5Q/SXCsV0"}}},
  };
  auto bytes = WriteCompound(packets);
  if (!bytes) std::abort();
  return *bytes;
}

std::vector<uint8_t> Feedback100() {
  std::vector<TwccArrival> arrivals;
  for (int i = 0; i < 100; ++i) {
    if (i == 17 || i == 18 || i == 63) continue;  // lost
    int64_t us = 5'000'000 + i * 1000 + (i % 7) * 130;
    if (i == 40) us += 70'000;  // a late one: large delta, then negative
    arrivals.push_back({static_cast<uint16_t>(65500 + i), microseconds(us)});
  }
  auto fb = BuildTransportFeedback({.sender_ssrc = 1,
                                    .media_ssrc = 0x1A2B3C4D,
                                    .feedback_packet_count = 42,
                                    .base_sequence_number = {}},
                                   arrivals);
  if (!fb) std::abort();
  std::vector<uint8_t> bytes;
  if (!WriteTransportFeedback(*fb, bytes)) std::abort();
  return bytes;
}

void Parse(benchmark::State& state, const std::vector<uint8_t>& datagram, size_t want_packets) {
  for (auto _ : state) {
    auto parsed = ParseCompound(datagram);
    benchmark::DoNotOptimize(parsed);
    if (parsed.error || parsed.packets.size() != want_packets) {
      state.SkipWithError("datagram did not parse");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagram.size()));
}

void BM_ParseSenderReportCompound(benchmark::State& state) {
  static const auto datagram = SenderReportCompound();
  Parse(state, datagram, 2);
}
BENCHMARK(BM_ParseSenderReportCompound);

void BM_ParseTransportFeedback100(benchmark::State& state) {
  static const auto datagram = Feedback100();
  Parse(state, datagram, 1);
}
BENCHMARK(BM_ParseTransportFeedback100);

void BM_BuildAndWriteTransportFeedback100(benchmark::State& state) {
  static const auto datagram = Feedback100();
  auto parsed = ParseCompound(datagram);
  const auto arrivals = ReceivedArrivals(std::get<TransportFeedback>(parsed.packets[0]));
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    auto fb = BuildTransportFeedback({}, arrivals);
    if (!fb || !WriteTransportFeedback(*fb, out)) {
      state.SkipWithError("feedback did not build");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BuildAndWriteTransportFeedback100);

}  // namespace
