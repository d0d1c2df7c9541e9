#pragma once

#include <optional>
#include <set>
#include <string>

namespace tavro {

// The app's short language codes ("en", "de", "zh-tw") to the FLORES-200 codes ("eng_Latn") that
// name the multilingual model's language tokens. A fixed table; safe from any thread.
namespace NllbLangs {

// The FLORES-200 code of an app code: matched after trimming and lowercasing with "_" as "-",
// else by the part before the first "-"; a code of eight units with "_" fourth is taken as a
// FLORES-200 code already and returned unchanged.
std::optional<std::string> of(const std::optional<std::string>& code);
bool canTranslate(const std::optional<std::string>& src, const std::optional<std::string>& dst);
// The 73 app codes of the table.
std::set<std::string> codes();

}  // namespace NllbLangs

}  // namespace tavro
