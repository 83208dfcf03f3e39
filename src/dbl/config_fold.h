#pragma once
// The folded configuration of a component: its configs rows (one per flag)
// turned into one record in the same statement that reads the component.
// A table of flags, one per field of the configuration record after its id,
// in field order, gives each flag its cast and its SQL default:
//
//   {"quellor-port", "int", "0"}, {"secure-create-fs-perms", "boolean", "true"}
//
// The statement folds the texts (the stored value, or the default when the
// component has configs rows but none for that flag) and the record is read
// from them here with the database's own rules for the cast (text, int,
// numeric, boolean; a Duration field takes duration text). A value that does
// not convert leaves its field at the zero value instead of failing the read,
// so one bad row cannot stop every read of every component.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ds/description.h"
#include "ds/types.h"

namespace tulmar::dbl {

struct configFlag {
  std::string_view flag;
  std::string_view cast;  // "text", "int", "numeric" or "boolean"
  std::string_view dflt;  // an SQL expression, written into the text as it stands
};

// What the statement returns: the component's id and one text per flag, in
// table order; no texts when the component has no configs rows at all.
struct foldedConfig {
  int64_t ID = 0;
  ds::List<std::string> Values;

  static const ds::Description& Describe();
};

// The select-list expression of the fold (a foldedConfig, the empty row
// without configs rows) for the rows of `componentType` whose id is
// `idColumn`. Only the table's constants enter the text.
std::string configFoldRow(std::span<const configFlag> flags, std::string_view idColumn, std::string_view componentType);

// The same fold for every component of a read at once: `join` (a LEFT JOIN
// of each id's fold) and `item`, the select-list expression. For reads of
// many rows without GROUP BY; configFoldRow runs one aggregate per row.
struct configFoldJoin {
  std::string join, item;
};
configFoldJoin configFoldAll(std::span<const configFlag> flags, std::string_view idColumn,
                             std::string_view componentType);

// A flag whose text did not convert, and that text.
struct foldFailure {
  std::string_view flag;
  std::string_view text;  // into the foldedConfig read
};

// What a field whose text does not convert reads as.
enum class foldFallback { kZero, kDefault };

// Reads `folded` into the record `rec` described by `d`: the id into its
// first field, the texts into the following fields in order. Nothing is set
// without texts. A text that does not convert leaves its field at the zero
// value, or with kDefault sets the flag's default. Returns those flags.
std::vector<foldFailure> readConfigFold(std::span<const configFlag> flags, const foldedConfig& folded,
                                        const ds::Description& d, void* rec,
                                        foldFallback fallback = foldFallback::kZero);

// The value of a cast from text as the database performs it (surrounding
// white space allowed); false when the cast would fail. A numeric that no
// double holds, NaN and the infinities count as failing: a record with them
// could not be encoded.
bool castBoolean(std::string_view text, bool* out);
bool castInt(std::string_view text, int64_t* out);
bool castNumeric(std::string_view text, double* out);

}  // namespace tulmar::dbl
