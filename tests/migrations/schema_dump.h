#pragma once
// The schema of a live database as sorted text, one fact per line, in the
// format of the golden descriptions beside this file:
//   <table> table [unlogged]
//   <table> column <name> <type> null|not null [default <expression>]
//   <table> primary key (<columns>)
//   <table> constraint <name> UNIQUE (<columns>) | <definition of a foreign key or check>
//   <table> index <name> [unique] <method> (<columns> [desc]) [include (...)] [where (...)]
//   <table> comment column <name> <text>
//   <table> trigger <name> <function>
//   <view> view (<column> <type>, ...)
//   <sequence> sequence <type> owned by <table>.<column> | none
//   <enum> enum (<labels in order>)
//   <function> function (<arguments>)
// Only the schema public is described. Indexes that back a key are implied by
// the key and not listed.

#include <string>
#include <vector>

#include "dbl/pgx.h"
#include "helpers/res.h"

namespace tulmar::migrations::testing {

helpers::Res<std::vector<std::string>> DumpSchema(dbl::Pgx& db);
helpers::Res<std::vector<std::string>> DumpSchema(const std::string& conninfo);

// A golden description, lines sorted; the file name is relative to the
// folder of these tests.
helpers::Res<std::vector<std::string>> ReadGolden(const std::string& name);

// Lines only in `want` (-) and only in `got` (+); empty when equal.
std::string DiffLines(const std::vector<std::string>& want, const std::vector<std::string>& got);

}  // namespace tulmar::migrations::testing
