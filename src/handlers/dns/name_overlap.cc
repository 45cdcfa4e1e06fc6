/*
 * Decides whether a name falls under another account's website by matching it and its parents
 * against the stored domains in one query.
 */
#include "handlers/dns/name_overlap.h"

namespace yolvanex::handlers {

std::vector<std::string> NameAndParents(const std::string& domain) {
  std::vector<std::string> names = {domain};
  for (size_t dot = domain.find('.'); dot != std::string::npos; dot = domain.find('.', dot + 1)) {
    names.push_back(domain.substr(dot + 1));
  }
  return names;
}

bool websiteOverlapsAnotherAccount(db::DB& web, const std::string& domain, int64_t owner) {
  const std::vector<std::string> names = NameAndParents(domain);
  std::string sql = "SELECT COUNT(*) FROM domains WHERE user_id != ? AND domain IN (";
  std::vector<db::Value> args = {db::Value(owner)};
  for (const auto& name : names) {
    // The owner is already in args, so a size of 1 marks the first name, which takes no comma.
    sql += args.size() == 1 ? "?" : ",?";
    args.emplace_back(name);
  }
  int64_t count = 0;
  return !web.QueryRow(sql + ")", args).Scan(count) || count > 0;
}

}  // namespace yolvanex::handlers
