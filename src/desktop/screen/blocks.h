// The block builders of the screen. Each starts its block with the fixed id
// and kind and appends the elements whose conditions hold; a block may come
// back empty, and BuildScreen decides whether it stays. `lang` is the lookup
// language (already one of the catalogue's or "ru").
#pragma once

#include <optional>
#include <string_view>

#include "desktop/screen/screen.h"

namespace qv::desktop::blocks {

ScreenBlock StartBlock(const StartQuestion& q);
ScreenBlock UpdateBlock(std::string_view lang, const uistate::Chrome& chrome);
ScreenBlock AdvanceBlock(const uistate::View& view);
// The one card block of the view's card (code, pending, session, ended,
// connecting).
ScreenBlock StateBlock(std::string_view lang, const ScreenInput& in);
ScreenBlock CodeBlock(std::string_view lang, const ScreenInput& in);
ScreenBlock SessionBlock(std::string_view lang, const ScreenInput& in);
ScreenBlock PermanentBlock(std::string_view lang, const PermanentCard& card);
void PermanentStepElements(ScreenBlock& block, int n, const PermanentStep& step);
ScreenBlock SessionAccessBlock(const PermanentCard& card);
ScreenBlock HelperBlock(const std::optional<AccessHelperLine>& line);
ScreenBlock AccountBlock(std::string_view lang, bool compact, bool permanent_shown,
                         const AccountView& account, const PermanentCard& card);
bool AccountLineRepeatsCard(bool permanent_shown, std::string_view card_text,
                            const AccountView& account);
ScreenBlock NoticesBlock(std::string_view lang, const ScreenInput& in);
ScreenBlock MoreBlock(std::string_view lang, bool compact, const ScreenInput& in);

}  // namespace qv::desktop::blocks
