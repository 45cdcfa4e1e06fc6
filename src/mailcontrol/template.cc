/*
 * Turns templates and their rules into JSON and reads rules back. RulesJSON and DecodeRules mirror
 * each other, so an absent set and an empty one survive the trip as null and {}.
 */
#include "mailcontrol/template.h"

#include "core/json_strict.h"

namespace yolvanex::mailcontrol {

core::Json RulesJSON(const RuleSet& rules) {
  if (!rules) return nullptr;
  core::Json out = core::Json::object();
  for (const auto& [name, rule] : *rules) {
    out[name] = core::Json{{"pattern", rule.pattern}, {"max_length", rule.max_length}};
  }
  return out;
}

core::Json TemplateJSON(const Template& t) {
  return core::Json{{"id", t.ID},
                    {"domain_id", t.DomainID},
                    {"revision", t.Revision},
                    {"name", t.Name},
                    {"subject", t.Subject},
                    {"body", t.Body},
                    {"rules", RulesJSON(t.Rules)},
                    {"status", t.Status},
                    {"reviewer", t.Reviewer},
                    {"note", t.Note},
                    {"updated_at", t.UpdatedAt}};
}

core::Result<RuleSet> DecodeRules(const core::Json& value, bool disallow_unknown) {
  if (value.is_null()) return RuleSet{};
  if (!value.is_object()) {
    return core::Fail(
        core::Error("json: cannot unmarshal rules: not an object", core::ErrorKind::kInvalid));
  }
  std::map<std::string, Rule> out;
  for (const auto& [name, item] : value.items()) {
    // A name with a null rule is kept with the defaults: {"who":null} gives an empty pattern and
    // max_length 0.
    if (item.is_null()) {
      out[name] = Rule{};
      continue;
    }
    Rule rule;
    // Takes the field reader as a parameter so that the strict and the lenient mode bind the same
    // two keys.
    auto apply = [&rule, &item](auto fields) {
      return fields.Bind("pattern", &rule.pattern).Bind("max_length", &rule.max_length).Apply(item);
    };
    // The first bad rule ends the decoding, and the rules read so far are dropped.
    if (auto st = disallow_unknown ? apply(core::StrictJsonFields()) : apply(core::JsonFields());
        !st) {
      return std::unexpected(st.error());
    }
    out[name] = std::move(rule);
  }
  return out;
}

}  // namespace yolvanex::mailcontrol
