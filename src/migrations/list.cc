// The migrations in the order of application.

#include "migrations/steps.h"

namespace tulmar::migrations {

// Lists the schema steps a run works through. Position decides, not the number in the identifier,
// so a step must follow those whose schema it relies on.
std::vector<Migration> Migrations() {
  return {
      v101(), v103(), v200(), v300(), v301(), v302(), v303(), v400(), v410(), v500(),
      v510(), v512(), v520(), v521(), v530(), v531(), v600(), v610(), v620(), v650(),
      v660(), v661(), v700(), v701(), v710(), v710_2(), v713(), v714(), v715(), v720(),
      v722(), v733(), v740(), v741(), v750(), v751(), v760(),
  };
}

}  // namespace tulmar::migrations
