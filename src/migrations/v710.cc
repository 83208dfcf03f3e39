// v710: minimum masks of routing rules and the domains of CIDR blocks, valid
// names for network counters, a hash index over audit messages, and the
// certificates kept until they expire.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
constexpr std::string_view kV710Texts[] = {
    R"sql(ALTER TABLE routing_rules ADD COLUMN IF NOT EXISTS ipv4_min_mask integer DEFAULT 0;
ALTER TABLE routing_rules ADD COLUMN IF NOT EXISTS ipv6_min_mask integer DEFAULT 0;
CREATE TABLE IF NOT EXISTS cidr_domain_maps (
  cidr_route_id integer NOT NULL,
  cidr varchar(45) NOT NULL,
  fqdn varchar(255) NOT NULL,
  PRIMARY KEY (cidr_route_id, cidr, fqdn)
);
CREATE INDEX idx_cidr_domain_maps_route_id ON cidr_domain_maps (cidr_route_id);)sql",

    // In LIKE an underscore matches any one character.
    R"sql(UPDATE quellor_stat SET name = regexp_replace(name, '[^a-zA-Z0-9:_]', '_', 'g')
WHERE name LIKE 'Agent_Metric_Network_Rx_%' OR name LIKE 'Agent_Metric_Network_Tx_%';)sql",

    R"sql(DROP INDEX IF EXISTS idx_log_entries_key_type_key_id_account_id_org_id_msg;
CREATE INDEX idx_log_entries_msg ON log_entries USING hash (msg);
CREATE INDEX idx_log_entries_key_type_key_id_account_id_org_id
  ON log_entries (key_type, key_id, account_id, org_id);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS certificates_location_db_acme_old (
  certificate_id integer PRIMARY KEY,
  acme_id integer DEFAULT 0,
  certificate text DEFAULT '',
  private_key text DEFAULT '',
  separate_private_key boolean DEFAULT false,
  expires_at timestamptz DEFAULT now()
);
INSERT INTO certificates_location_db_acme_old (certificate_id, certificate, expires_at)
SELECT certificate_id, certificate, expires_at FROM certificates_acme_revoke;
DROP INDEX IF EXISTS certificates_acme_revoke_certificate_id;
DROP TABLE IF EXISTS certificates_acme_revoke;)sql",
};
}  // namespace

Migration v710() { return TextMigration("v710", kV710Texts); }

}  // namespace tulmar::migrations
