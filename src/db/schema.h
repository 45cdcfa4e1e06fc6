#pragma once

// The statement lists that create and extend each store, run in list order
// at every start. Every statement is idempotent (IF NOT EXISTS, INSERT OR
// IGNORE), so running a list again on an up-to-date store changes nothing.

#include <string>
#include <string_view>
#include <vector>

namespace yolvanex::db {

using StatementList = std::vector<std::string>;

// System store: accounts, sessions, settings, audit and login protection.
const StatementList& systemSchema();
// System store: installation jobs, their components, logs and processes.
const StatementList& installerSchema();
// The System store's migration list: systemSchema then installerSchema.
const StatementList& systemStatements();
const StatementList& webSchema();
const StatementList& databaseSchema();
// Mail domains, mailboxes, reader sessions and aliases; the mailbox columns
// for display name, active flag and revision come from a patch after it.
const StatementList& mailSchema();
// The email-control tables, run after the Mail patches.
const StatementList& mailControlSchema();
const StatementList& dnsSchema();

// Status values of the installer tables' checks, in check order.
inline constexpr std::string_view kInstallerJobStatuses[] = {"queued", "running", "completed",
                                                             "failed", "crashed", "stale"};
inline constexpr std::string_view kInstallerComponentStatuses[] = {
    "pending", "running", "completed", "failed", "crashed", "stale"};

// Where the status values stand in an installer table's rebuild template.
inline constexpr std::string_view kStatusCheckPlaceholder = "__STATUS_CHECK_LIST__";

// The installer tables' CREATE TABLE texts without IF NOT EXISTS and with
// kStatusCheckPlaceholder inside CHECK(status IN (...)): the form a table
// rebuild fills in. The list statements derive from the same text.
const std::string& installerJobsTemplate();
const std::string& installerJobComponentsTemplate();

// The process registry's CREATE TABLE and its three indexes, as in the list.
const StatementList& installerProcessRegistryStatements();

// db_instances as the Database list creates it, under another table name.
std::string dbInstancesTableNamed(std::string_view name);

}  // namespace yolvanex::db
