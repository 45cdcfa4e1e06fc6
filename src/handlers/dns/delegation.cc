/*
 * Finds the zone that holds a name by asking the host's resolver for NS records, first at the name
 * and then one label higher each time. The first level with a readable answer ends the walk and
 * supplies both zone and hosts. All queries share one deadline, so time spent low in the tree is
 * lost to the parents.
 */
#include "handlers/dns/delegation.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace yolvanex::handlers {
namespace {

using namespace std::chrono_literals;

constexpr auto kDelegationBudget = 3s;

// The NS host names of one answer, each without its trailing dot.
std::vector<std::string> NameserversOf(const unsigned char* answer, int length) {
  std::vector<std::string> out;
  ns_msg msg;
  if (ns_initparse(answer, length, &msg) != 0) return out;
  const int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    // An answer may carry other record types, such as a CNAME, whose data is not a nameserver
    // name.
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_ns) continue;
    char host[NS_MAXDNAME];
    // Names can be compressed into pointers to earlier bytes, so the expansion needs the bounds of
    // the whole message.
    if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), host, sizeof host) < 0) {
      continue;
    }
    std::string name = host;
    if (name.ends_with('.')) name.pop_back();
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

DNSDelegation publicDNSDelegation(const core::Context& ctx, const std::string& domain) {
  auto deadline = core::Context::Clock::now() + kDelegationBudget;
  if (auto own = ctx.Deadline(); own && *own < deadline) deadline = *own;
  // A resolver state of this call only: requests run on many threads.
  struct __res_state state;
  std::memset(&state, 0, sizeof state);
  if (res_ninit(&state) != 0) return {};
  DNSDelegation out;
  // For shop.example.com this asks there and at example.com, but not at com, which has no dot.
  for (std::string name = domain; name.find('.') != std::string::npos;
       name = name.substr(name.find('.') + 1)) {
    const auto left = deadline - core::Context::Clock::now();
    if (left <= 0s || ctx.Done()) break;
    // The resolver counts in whole seconds: at least one per try.
    state.retrans = static_cast<int>(
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(left).count()));
    state.retry = 1;
    unsigned char answer[NS_MAXMSG];
    const int length = res_nquery(&state, name.c_str(), ns_c_in, ns_t_ns, answer, sizeof answer);
    if (length > 0) {
      auto found = NameserversOf(answer, length);
      if (!found.empty()) {
        out = {.zone = name, .nameservers = std::move(found)};
        // Leaves by break, not return, so that the resolver state is still closed.
        break;
      }
    }
  }
  res_nclose(&state);
  return out;
}

}  // namespace yolvanex::handlers
