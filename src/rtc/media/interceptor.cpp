#include "rtc/media/interceptor.h"

#include <algorithm>

#include "core/format.h"

namespace qv::rtc::media {

bool StreamInfo::HasFeedback(std::string_view type) const {
  return rtcp_feedback.empty() || std::ranges::find(rtcp_feedback, type) != rtcp_feedback.end();
}

PacketWriter BindChain(const std::vector<std::unique_ptr<Interceptor>>& chain,
                       const StreamInfo& info, PacketWriter transport) {
  PacketWriter writer = std::move(transport);
  for (const auto& stage : chain) writer = stage->BindLocalStream(info, std::move(writer));
  return writer;
}

Result<std::vector<std::unique_ptr<Interceptor>>> InterceptorRegistry::Build(
    const InterceptorContext& context) const {
  std::vector<std::unique_ptr<Interceptor>> chain;
  chain.reserve(factories_.size());
  for (const auto& factory : factories_) {
    auto stage = factory(context);
    if (!stage)
      return Fail(
          Errorf("media: interceptor %d: %w", static_cast<int>(chain.size()), stage.error()));
    if (!*stage)
      return Fail(
          Errorf("media: interceptor %d: factory made nothing", static_cast<int>(chain.size())));
    chain.push_back(std::move(*stage));
  }
  return chain;
}

}  // namespace qv::rtc::media
