/*
 * Lists the three string fields of a challenge solution with their names, in a description built
 * once and then shared.
 */
#include "ds/acme_challenge.h"

#include "ds/describe.h"

namespace tulmar::ds {

const Description& ACMEChallengeSolution::Describe() {
  using R = ACMEChallengeSolution;
  static const Description d = MakeDescription<R>("ACMEChallengeSolution", {
      DS_FIELD(Name, "name"),
      DS_FIELD(Domain, "domain"),
      DS_FIELD(Content, "content"),
  });
  return d;
}

}  // namespace tulmar::ds
