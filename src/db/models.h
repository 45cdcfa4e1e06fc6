#pragma once

// Records of the stores that several components exchange. Plain values:
// each component reads and writes the columns it needs.

#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.h"

namespace yolvanex::db {

// A panel account (users). `email` is UNIQUE in the store, so "no e-mail" is
// stored as NULL, never as "": write an empty text as std::nullopt.
struct User {
  int64_t id = 0;
  std::string username;
  std::string first_name;
  std::string last_name;
  std::string email;
  std::string password;       // accepted on input only; never stored or sent
  std::string password_hash;  // bcrypt; never sent
  std::string role;           // "admin", "user" or "reseller"
  core::Time created_at;
  core::Time updated_at;
};

// One key/value setting (settings).
struct Setting {
  std::string key;
  std::string value;
  core::Time updated_at;
};

// One audit-log row (audit_logs).
struct AuditLog {
  int64_t id = 0;
  std::optional<int64_t> user_id;  // NULL when unknown or deleted
  std::string action;
  std::string entity;
  std::string entity_id;
  std::string ip;
  std::string user_agent;
  std::string metadata;
  core::Time created_at;
};

// A website (domains).
struct Domain {
  int64_t id = 0;
  std::string domain;  // lower case, no trailing dot
  std::string document_root;
  std::string owner_username;
  std::string owner_home_dir;
  std::string runtime_username;
  std::string panel_username;  // not a column: filled from the System store
  std::string php_version;
  int64_t user_id = 0;  // owning panel account
  std::string status;   // "active" or "suspended"
  std::string naming_scheme;
  core::Time created_at;
  core::Time updated_at;
};

// The Linux owner of one panel account's hosting account (system_owners).
struct SystemOwner {
  int64_t id = 0;
  std::string username;
  std::string panel_username;  // the panel account's user name
  std::string first_name;
  std::string last_name;
  std::string email;
  std::string home_dir;
  int64_t user_id = 0;
  core::Time created_at;
  core::Time updated_at;
};

// A managed database (db_instances).
struct DatabaseInstance {
  int64_t id = 0;
  std::string name;
  std::string engine;  // "mariadb", "mysql", "postgresql" or "sqlite"
  int64_t user_id = 0;
  std::string status;
  core::Time created_at;
  bool managed = false;
};

// A database account of an instance (db_users).
struct DatabaseUser {
  int64_t id = 0;
  int64_t instance_id = 0;
  std::string username;
  std::string password_hash;  // never sent
  std::string host;
  core::Time created_at;
};

struct MailDomain {
  int64_t id = 0;
  std::string domain;
  int64_t user_id = 0;
  core::Time created_at;
};

struct Mailbox {
  int64_t id = 0;
  int64_t mail_domain_id = 0;
  std::string email;
  std::string password_hash;  // never sent
  int64_t quota_mb = 0;
  core::Time created_at;
};

struct MailAlias {
  int64_t id = 0;
  int64_t mail_domain_id = 0;
  std::string source;
  std::string destination;
  core::Time created_at;
};

// A zone of the DNS store (dns_zones).
struct DNSZone {
  int64_t id = 0;
  std::string domain;
  std::string nameservers;  // JSON array text of host names
  std::string soa_record;
  int64_t user_id = 0;
  core::Time created_at;
};

// A record of the DNS store (dns_records).
struct DNSRecord {
  int64_t id = 0;
  int64_t zone_id = 0;
  std::string type;
  std::string name;
  std::string value;
  int64_t ttl = 0;
  std::optional<int64_t> priority;  // NULL when not given
  core::Time created_at;
};

}  // namespace yolvanex::db
