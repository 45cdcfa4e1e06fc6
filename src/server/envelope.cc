/*
 * Builds the API's JSON envelope and sends it. WriteJSON is the common path, which the error
 * helpers also use; EncodedSuccess instead lets a handler append its data as text between a fixed
 * opening and closing. Both set the type and status before writing the body.
 */
#include "server/envelope.h"

#include <utility>

#include "http/status.h"

namespace yolvanex::server {

core::Json Response::ToJson() const& { return Response(*this).ToJson(); }

core::Json Response::ToJson() && {
  // Every answer of the API goes through here, so its three fields are
  // placed without a search or a regrowth.
  core::Json out = core::Json::object();
  auto& fields = out.get_ref<core::Json::object_t&>();
  fields.reserve(3);
  // Appended in the order they appear in the answer: success, data, error.
  fields.emplace_back("success", success);
  if (data) fields.emplace_back("data", std::move(*data));
  if (!error.empty()) fields.emplace_back("error", error);
  return out;
}

void WriteJSON(http::ResponseWriter& w, int status, bool success, std::optional<core::Json> data,
               std::string_view error) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  Response envelope{success, std::move(data), std::string(error)};
  auto body = core::EncodeJSON(std::move(envelope).ToJson());
  // The status has already been written, so a failed encoding can only leave the body empty.
  if (!body) return;
  body->push_back('\n');
  (void)w.Write(*body);
}

namespace {
constexpr std::string_view kSuccessOpening = R"({"success":true,"data":)";
constexpr std::string_view kSuccessClosing = "}\n";
}  // namespace

EncodedSuccess::EncodedSuccess(size_t data_bytes) {
  // With 1000 data bytes this reserves 23 + 1000 + 2.
  body_.reserve(kSuccessOpening.size() + data_bytes + kSuccessClosing.size());
  body_.append(kSuccessOpening);
}

void EncodedSuccess::Write(http::ResponseWriter& w, int status) && {
  // Changes the buffer for good, so an object can be written only once.
  body_ += kSuccessClosing;
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body_);
}

void WriteError(http::ResponseWriter& w, int status, std::string_view message) {
  WriteJSON(w, status, false, std::nullopt, message);
}

void WriteNotImplemented(http::ResponseWriter& w) {
  WriteError(w, http::kStatusNotImplemented, "not implemented");
}

}  // namespace yolvanex::server
