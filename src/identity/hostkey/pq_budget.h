// The budget label of a post-quantum signing call, carried on its context.
// The signaling client labels the context of every handshake signing call it
// makes, so that a key service behind the signer can tell whose budget a
// signature is spent from. Nothing in this program reads the label yet;
// PQBudget is the one reader, for the callees that come to need it.
#pragma once

#include <optional>
#include <string>

#include "core/context.h"

namespace qv::hostkey {

// A child of `ctx` (cancelled with it) that carries `label`; the label of a
// nearer call hides an outer one.
Context WithPQBudget(const Context& ctx, std::string label);

// The label of the nearest WithPQBudget on `ctx`'s chain, or nullopt.
std::optional<std::string> PQBudget(const Context& ctx);

}  // namespace qv::hostkey
