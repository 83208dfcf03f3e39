// v521: kept so that its identifier keeps its place; it changes nothing.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
constexpr std::string_view kV521Texts[] = {
    R"sql(-- intentionally empty)sql",
};
}  // namespace

Migration v521() { return TextMigration("v521", kV521Texts); }

}  // namespace tulmar::migrations
