/*
 * Turns requests and jobs into JSON and digest input, and stored variables back into a map.
 * RequestJSON and EncodeVariables both go through VariablesJSON, so an absent set is null in
 * either form and stays distinct from an empty object; DecodeVariables reads that stored form
 * back. The functions keep no state, and parse or encode failures come back in the Result.
 */
#include "mailcontrol/job.h"

namespace yolvanex::mailcontrol {

namespace {

core::Json VariablesJSON(const std::optional<Values>& variables) {
  if (!variables) return nullptr;
  core::Json out = core::Json::object();
  // Values is ordered by name, so the object comes out sorted.
  for (const auto& [name, value] : *variables) out[name] = value;
  return out;
}

}  // namespace

core::Json JobJSON(const Job& job) {
  return core::Json{{"id", job.ID},
                    {"mailbox_id", job.MailboxID},
                    {"sender", job.Sender},
                    {"template_id", job.TemplateID},
                    {"template_revision", job.TemplateRevision},
                    {"requester", job.Requester},
                    {"recipient", job.Recipient},
                    {"status", job.Status},
                    {"detail", job.Detail},
                    {"created_at", job.CreatedAt},
                    {"updated_at", job.UpdatedAt}};
}

core::Result<std::string> RequestJSON(const SendRequest& request) {
  return core::EncodeJSON(core::Json{{"template_id", request.TemplateID},
                                     {"revision", request.Revision},
                                     {"recipient", request.Recipient},
                                     {"variables", VariablesJSON(request.Variables)},
                                     {"idempotency_key", request.Key}});
}

std::string ContentBytes(std::string_view subject, std::string_view body) {
  std::string out;
  out.reserve(subject.size() + 1 + body.size());
  out.append(subject.data(), subject.size());
  // The separator keeps the split visible: "ab" with "c" and "a" with "bc" give different bytes.
  out.push_back('\0');
  out.append(body.data(), body.size());
  return out;
}

core::Result<std::optional<Values>> DecodeVariables(std::string_view text) {
  auto json = core::ParseJSON(text);
  if (!json) return std::unexpected(json.error());
  // Tested before the object check, which would refuse null. The text {} passes on and yields a
  // present, empty set.
  if (json->is_null()) return std::optional<Values>{};
  if (!json->is_object()) {
    return core::Fail(
        core::Error("json: cannot unmarshal variables: not an object", core::ErrorKind::kInvalid));
  }
  Values out;
  for (const auto& [name, value] : json->items()) {
    // One value of another type refuses the whole set: {"order":"17"} decodes, {"order":17} does
    // not.
    if (!value.is_string()) {
      return core::Fail(core::Error("json: cannot unmarshal variable " + name + ": not a string",
                                    core::ErrorKind::kInvalid));
    }
    out[name] = value.get<std::string>();
  }
  return out;
}

core::Result<std::string> EncodeVariables(const std::optional<Values>& variables) {
  return core::EncodeJSON(VariablesJSON(variables));
}

}  // namespace yolvanex::mailcontrol
