// Admission of the sealed channels by label, and the announcements when
// "control_reliable" opens.
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/format.h"
#include "core/log.h"
#include "services/input/input_gate.h"
#include "services/input/text_input.h"
#include "webrtc/control_dispatch.h"
#include "webrtc/drain_wait.h"

namespace qv::webrtc {
namespace {

// Bytes queued on the "commands" channel above which a console send waits,
// and the level it waits for before sending again. The gap between them is
// what one wait lets through (about 500 events), so a large output costs a
// few polls per 2 MiB instead of one per event: each poll is a timed sleep,
// and those were a third of the host's processor time in a bulk transfer.
constexpr std::uint64_t kCommandsHighWater = std::uint64_t{4} << 20;
constexpr std::uint64_t kCommandsResume = std::uint64_t{2} << 20;
// The wait reads the queue at least every 5 ms near the resume level and at
// most every 50 ms far above it: the 2 MiB still queued at the resume level
// last 50 ms even at 40 MB/s, so a drain that speeds up during a long sleep
// does not let the channel run dry.
constexpr DrainWait kCommandsWait{std::chrono::milliseconds(5), std::chrono::milliseconds(50)};

}  // namespace

// ---- Admission ------------------------------------------------------------------

void ControlDispatch::AcceptDataChannel(std::shared_ptr<DataChannel> ch) {
  const std::string label = ch->Label();
  log::Printf("Received data channel: %s", label);
  if (label == "files") {
    if (NormalizeCaptureSource(cfg_.capture_source) == "console") {
      log::Print("[FILES] channel_rejected reason=console_source");
      (void)ch->Close();
      return;
    }
    if (!cfg_.file_transfer) {
      log::Print("[FILES] Rejecting files channel without approved file_transfer capability");
      (void)ch->Close();
      return;
    }
    AcceptHost(ch, cfg_.file_transfer, cfg_.file_transfer_generation, false);
    return;
  }
  if (label == "commands") {
    if (!cfg_.command_console) {
      log::Print("[COMMANDS] Rejecting commands channel without approved run_commands capability");
      (void)ch->Close();
      return;
    }
    AcceptHost(ch, cfg_.command_console, cfg_.command_generation, true);
    return;
  }
  if (label == "clipboard") {
    if (cfg_.clipboard) {
      cfg_.clipboard->Accept(std::move(ch));
    } else {
      log::Print("[CLIPBOARD] channel_rejected reason=no_watcher");
      (void)ch->Close();
    }
    return;
  }
  if (label == "control_fast") {
    {
      std::lock_guard lock(mu_);
      control_fast_ = ch;
    }
    ch->OnMessage([this](bool, std::string_view b) { HandleFastMessage(b); });
    return;
  }
  if (label == "control_reliable") {
    {
      std::lock_guard lock(mu_);
      control_reliable_ = ch;
    }
    std::weak_ptr<DataChannel> weak = ch;
    ch->OnClose([this] { OnReliableClosed(); });
    ch->OnMessage([this](bool, std::string_view b) { HandleReliableMessage(b); });
    ch->OnOpen([this, weak] {
      if (auto c = weak.lock()) OnReliableOpen(c);
    });
    return;
  }
  log::Printf("[DATACHANNEL] refused label=%q (default deny)", label);
  (void)ch->Close();
}

void ControlDispatch::AcceptHost(const std::shared_ptr<DataChannel>& ch,
                                 const std::shared_ptr<ChannelHost>& host, std::uint64_t generation,
                                 bool text_sends) {
  const std::string label = ch->Label();
  if (closed_.load()) {
    (void)ch->Close();
    return;
  }
  const std::string id = Sprintf(
      "%s-0x%x", label, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(ch.get())));
  std::weak_ptr<DataChannel> weak = ch;
  ChannelSender send = [closed = senders_closed_, weak, text_sends](std::string_view bytes) {
    auto c = weak.lock();
    if (!c || closed->load() || c->ReadyState() != ReadyState::kOpen) return false;
    if (text_sends) {
      // The console sends from a thread of its own, outside its locks, so it
      // may wait here: a job's output then keeps pace with the channel
      // instead of overflowing the association's send queue, which would
      // end the session.
      std::uint64_t queued = c->BufferedAmount();
      if (queued > kCommandsHighWater) {
        std::uint64_t before = 0;
        std::chrono::nanoseconds slept{0};
        while (queued > kCommandsResume) {
          if (closed->load() || c->ReadyState() != ReadyState::kOpen) return false;
          slept = NextDrainSleep(kCommandsWait, before, queued, slept, kCommandsResume);
          before = queued;
          std::this_thread::sleep_for(slept);
          queued = c->BufferedAmount();
        }
      }
    }
    return (text_sends ? c->SendText(bytes) : c->Send(bytes)).has_value();
  };
  if (!host->SetSenderForGeneration(id, generation, std::move(send))) {
    if (label == "files") {
      log::Print("[FILES] Rejecting files channel from a retired peer generation");
    } else {
      log::Print("[COMMANDS] Rejecting commands channel from a retired peer generation");
    }
    (void)ch->Close();
    return;
  }
  if (!text_sends) ch->OnOpen([host] { host->Publish(); });
  ch->OnMessage([this, host, id, generation](bool, std::string_view b) {
    if (!closed_.load()) host->HandleMessage(id, generation, b);
  });
  ch->OnClose([host, id] { host->ClearSenderFor(id); });
}

void ControlDispatch::OnReliableClosed() {
  text_->Cancel("disconnected");
  // The operator's key and button releases travel on this channel: once it
  // is gone, nothing would ever lift what is still held.
  if (!gate_->ReleaseHeldInput()) log::Print("[INPUT] held input not released at channel close");
}

void ControlDispatch::OnReliableOpen(const std::shared_ptr<DataChannel>& ch) {
  SendEncoderInfo(*ch);
  SendScreenInfo(*ch);
  if (cfg_.capabilities) cfg_.capabilities(*ch);
  services_->AnnounceBeforeJoinGuard(*ch);
  if (cfg_.audio_notice) cfg_.audio_notice(*ch);
  if (JoinGuardActive()) SendJoinGuard(true);
  services_->AnnounceMonitors(*ch);
  SendCurrentDesktopState();
  services_->AfterOpening(*ch);
  if (cfg_.status_loops) cfg_.status_loops(*ch);
}

void ControlDispatch::SendEncoderInfo(ControlChannel& ch) {
  EncoderDescription d = cfg_.encoder ? cfg_.encoder() : EncoderDescription{};
  json::Value m = json::Value::object();
  m["codec"] = d.codec;
  m["hardware"] = d.hardware_status == "hardware";
  m["hardware_status"] = d.hardware_status;
  json::PutIfNotEmpty(m, "implementation", d.implementation);
  json::PutIfNotEmpty(m, "profile", d.profile);
  m["type"] = "encoder_info";
  if (auto ok = ch.Send(json::Write(m)); !ok) {
    log::Printf("Failed to send encoder info: %v", ok.error());
    return;
  }
  log::Printf("Sent encoder info: codec=%s, hardware=%s, implementation=%s, profile=%s", d.codec,
              d.hardware_status, d.implementation, d.profile);
}

void ControlDispatch::ResendScreenInfo() {
  if (auto ch = OpenControlReliable()) SendScreenInfo(*ch);
}

void ControlDispatch::SendScreenInfo(ControlChannel& ch) {
  if (!cfg_.input || !cfg_.screen) return;
  auto s = cfg_.screen();
  if (!s || s->native_width <= 0 || s->native_height <= 0) return;
  json::Value m = json::Value::object();
  m["native_height"] = s->native_height;
  m["native_width"] = s->native_width;
  m["scale_factor"] = s->scale_factor;
  m["stream_height"] = s->stream_height;
  m["stream_width"] = s->stream_width;
  m["type"] = "screen_info";
  log::Printf("Prepared screen info: native=%dx%d, scale=%.2f, stream=%dx%d", s->native_width,
              s->native_height, s->scale_factor, s->stream_width, s->stream_height);
  if (auto ok = ch.Send(json::Write(m)); !ok)
    log::Printf("Failed to send screen info: %v", ok.error());
}

}  // namespace qv::webrtc
