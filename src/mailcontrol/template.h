#pragma once

// A reviewed message template as the store keeps it and the API shows it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/json.h"

namespace yolvanex::mailcontrol {

// The reviewed rule of one variable: every value must match `pattern` as a
// whole and be at most `max_length` bytes.
struct Rule {
  std::string pattern;
  int64_t max_length = 0;
  friend bool operator==(const Rule&, const Rule&) = default;
};

// Variable name → rule, in byte order of the names. Absent (null) and empty
// ({}) are kept apart: a template saved without rules lists them as null.
using RuleSet = std::optional<std::map<std::string, Rule>>;

struct Template {
  int64_t ID = 0;
  int64_t DomainID = 0;
  int64_t OwnerID = 0;  // the domain's owner when it was written; never shown
  int64_t Revision = 0;
  std::string Name;
  std::string Subject;
  std::string Body;
  RuleSet Rules;
  std::string Status;
  int64_t Reviewer = 0;
  std::string Note;
  int64_t UpdatedAt = 0;
};

// The record in its declared key order, without the owner.
core::Json TemplateJSON(const Template& t);

// Rules as JSON: null, or an object of {"pattern","max_length"} by name.
core::Json RulesJSON(const RuleSet& rules);
// Reads rules from JSON as the record's decoder does: null is absent, an
// object maps names to rules (keys matched case-insensitively, unknown keys
// ignored, or refused with `disallow_unknown`); anything else is a type
// error.
core::Result<RuleSet> DecodeRules(const core::Json& value, bool disallow_unknown = false);

// The columns of mail_templates in their table order, as scanTemplate reads them.
inline constexpr std::string_view kTemplateColumns =
    "id, domain_id, owner_id, revision, name, subject, body, rules, status, reviewer, note, "
    "updated_at";

// Reads one row of kTemplateColumns from a Row or a Rows positioned on a
// row, decoding the rules text.
template <typename Source>
core::Result<Template> scanTemplate(Source& source) {
  Template t;
  std::string rules;
  if (auto st = source.Scan(t.ID, t.DomainID, t.OwnerID, t.Revision, t.Name, t.Subject, t.Body,
                            rules, t.Status, t.Reviewer, t.Note, t.UpdatedAt);
      !st) {
    return std::unexpected(st.error());
  }
  auto json = core::ParseJSON(rules);
  if (!json) return std::unexpected(json.error());
  auto decoded = DecodeRules(*json);
  if (!decoded) return std::unexpected(decoded.error());
  t.Rules = std::move(*decoded);
  return t;
}

}  // namespace yolvanex::mailcontrol
