#pragma once
// Inside the migrations package: the migrations one by one, each in its own
// file as a fixed list of SQL texts, and the helpers they share.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbl/rows.h"
#include "helpers/time.h"
#include "migrations/migrations.h"

namespace tulmar::migrations {

// Runs the texts in order on the transaction, each as one execution without
// parameters (a text may hold several statements and anonymous blocks); the
// first failure ends the run of texts.
helpers::Error ExecTexts(const dbl::Context& ctx, dbl::PgxTx& tx,
                         std::span<const std::string_view> texts);

// A migration made only of texts. The texts must outlive the migration
// (they are static arrays).
Migration TextMigration(std::string id, std::span<const std::string_view> texts);

// The steps in code of v600 and v700.
helpers::Error migrateTagRoutes(const dbl::Context& ctx, dbl::PgxTx& tx);
helpers::Error migrateIdentityProviders(const dbl::Context& ctx, dbl::PgxTx& tx);

// What the steps in code read of an ownership and an identity-provider row,
// by column name (a NULL number reads as 0, or as absent where it matters).
struct OwnershipRow {
  int64_t ID = 0;
  int64_t AccountID = 0;
  int64_t OrgID = 0;
};
struct IdentityProviderRow {
  int64_t ID = 0;
  std::optional<int64_t> OrgID;
  std::optional<helpers::Time> UpdatedAt;
};
// The first row, or nothing when there is none.
helpers::Res<std::optional<OwnershipRow>> ReadOwnership(dbl::Rows& rows);
helpers::Res<std::vector<IdentityProviderRow>> ReadIdentityProviders(dbl::Rows& rows);
// A timestamptz in PostgreSQL's ISO output ("2024-05-01 10:00:00.5+00").
std::optional<helpers::Time> ParsePgTimestamp(std::string_view text);

Migration v101();
Migration v103();
Migration v200();
Migration v300();
Migration v301();
Migration v302();
Migration v303();
Migration v400();
Migration v410();
Migration v500();
Migration v510();
Migration v512();
Migration v520();
Migration v521();
Migration v530();
Migration v531();
Migration v600();
Migration v610();
Migration v620();
Migration v650();
Migration v660();
Migration v661();
Migration v700();
Migration v701();
Migration v710();
Migration v710_2();
Migration v713();
Migration v714();
Migration v715();
Migration v720();
Migration v722();
Migration v733();
Migration v740();
Migration v741();
Migration v750();
Migration v751();
Migration v760();

}  // namespace tulmar::migrations
