/*
 * Maps short language codes to the codes the multilingual model uses, such as "de" to "deu_Latn".
 * A request is brought into the form of the table's keys, looked up whole and then, failing that,
 * by its part before the first hyphen. The table is constant, so the functions share nothing that
 * changes.
 */
#include "Assistant/Language/Translation/NllbLangs.h"

#include <algorithm>
#include <map>

#include "Assistant/Language/Translation/MtText.h"

namespace tavro::NllbLangs {

namespace {

// Built on the first call, which C++ makes thread-safe, and only read afterwards. Keys must be
// lower case with hyphens, because that is the form in which of() looks them up.
const std::map<std::string, std::string>& table() {
  static const std::map<std::string, std::string> m{
      {"af", "afr_Latn"},    {"am", "amh_Ethi"},  {"ar", "arb_Arab"}, {"az", "azj_Latn"}, {"bg", "bul_Cyrl"},
      {"bn", "ben_Beng"},    {"ca", "cat_Latn"},  {"cs", "ces_Latn"}, {"cy", "cym_Latn"}, {"da", "dan_Latn"},
      {"de", "deu_Latn"},    {"el", "ell_Grek"},  {"en", "eng_Latn"}, {"es", "spa_Latn"}, {"et", "est_Latn"},
      {"eu", "eus_Latn"},    {"fa", "pes_Arab"},  {"fi", "fin_Latn"}, {"fr", "fra_Latn"}, {"ga", "gle_Latn"},
      {"gl", "glg_Latn"},    {"gu", "guj_Gujr"},  {"he", "heb_Hebr"}, {"hi", "hin_Deva"}, {"hr", "hrv_Latn"},
      {"hu", "hun_Latn"},    {"hy", "hye_Armn"},  {"id", "ind_Latn"}, {"is", "isl_Latn"}, {"it", "ita_Latn"},
      {"ja", "jpn_Jpan"},    {"ka", "kat_Geor"},  {"kk", "kaz_Cyrl"}, {"km", "khm_Khmr"}, {"kn", "kan_Knda"},
      {"ko", "kor_Hang"},    {"lo", "lao_Laoo"},  {"lt", "lit_Latn"}, {"lv", "lvs_Latn"}, {"ml", "mal_Mlym"},
      {"mn", "khk_Cyrl"},    {"mr", "mar_Deva"},  {"ms", "zsm_Latn"}, {"my", "mya_Mymr"}, {"ne", "npi_Deva"},
      {"nl", "nld_Latn"},    {"no", "nob_Latn"},  {"pa", "pan_Guru"}, {"pl", "pol_Latn"}, {"pt", "por_Latn"},
      {"ro", "ron_Latn"},    {"ru", "rus_Cyrl"},  {"si", "sin_Sinh"}, {"sk", "slk_Latn"}, {"sl", "slv_Latn"},
      {"sq", "als_Latn"},    {"sr", "srp_Cyrl"},  {"sv", "swe_Latn"}, {"sw", "swh_Latn"}, {"ta", "tam_Taml"},
      {"te", "tel_Telu"},    {"th", "tha_Thai"},  {"tl", "tgl_Latn"}, {"tr", "tur_Latn"}, {"uk", "ukr_Cyrl"},
      {"ur", "urd_Arab"},    {"uz", "uzn_Latn"},  {"vi", "vie_Latn"}, {"yo", "yor_Latn"}, {"zh", "zho_Hans"},
      {"zh-tw", "zho_Hant"}, {"yue", "yue_Hant"}, {"zu", "zul_Latn"},
  };
  return m;
}

std::optional<std::string> lookup(const std::string& key) {
  auto it = table().find(key);
  return it == table().end() ? std::nullopt : std::optional<std::string>(it->second);
}

}  // namespace

std::optional<std::string> of(const std::optional<std::string>& code) {
  if (!code || code->empty()) return std::nullopt;
  const std::u16string units = MtText::units(*code);
  const std::u16string_view trimmed = MtText::javaTrim(std::u16string_view(units));
  // Eight units with an underscore in fourth place, like "deu_Latn", are taken as a model code
  // already and returned in their own case, without consulting the table.
  if (trimmed.size() == 8 && trimmed[3] == u'_') return MtText::string(trimmed);
  std::string key = MtText::lowercase(MtText::string(trimmed));
  // Lets both separators match: "zh_TW" becomes "zh-tw" and finds "zho_Hant".
  std::replace(key.begin(), key.end(), '_', '-');
  // The whole key goes first, or "zh-tw" would be cut to "zh" and give "zho_Hans".
  if (auto found = lookup(key)) return found;
  const std::size_t dash = key.find('-');
  if (dash == std::string::npos || dash == 0) return std::nullopt;
  // Drops the region when the table has no entry for it: "pt-br" misses, "pt" gives "por_Latn".
  return lookup(key.substr(0, dash));
}

// Tests only that each side resolves; two equal languages pass as well.
bool canTranslate(const std::optional<std::string>& src, const std::optional<std::string>& dst) {
  return of(src).has_value() && of(dst).has_value();
}

// The short keys, sorted by the set, not the model codes they map to.
std::set<std::string> codes() {
  std::set<std::string> out;
  for (const auto& entry : table()) out.insert(entry.first);
  return out;
}

}  // namespace tavro::NllbLangs
