#include "identity/hostkey/pq_budget.h"

#include <memory>
#include <utility>

namespace qv::hostkey {
namespace {

// Private to this file: no other package can set or read the label.
const ContextKey kPQBudgetKey{"hostkey.pq_budget"};

}  // namespace

Context WithPQBudget(const Context& ctx, std::string label) {
  return WithValue(ctx, kPQBudgetKey, std::make_shared<const std::string>(std::move(label)));
}

std::optional<std::string> PQBudget(const Context& ctx) {
  auto label = std::static_pointer_cast<const std::string>(ctx.Value(kPQBudgetKey));
  if (!label) return std::nullopt;
  return *label;
}

}  // namespace qv::hostkey
