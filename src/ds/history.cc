/*
 * Describes the logger's history records through RecordTraits specialisations instead of a
 * Describe member on the log types; each description is built once, on first use.
 */
#include "ds/history.h"

#include "ds/describe.h"

namespace tulmar::ds {

const Description& RecordTraits<log::Msg>::Get() {
  using R = log::Msg;
  static const Description d = MakeDescription<R>({
      DS_FIELD(Msg),
      DS_FIELD(Timestamp),
  });
  return d;
}

const Description& RecordTraits<log::Saved>::Get() {
  using R = log::Saved;
  static const Description d = MakeDescription<R>({
      DS_FIELD(Errors, "errors"),
      DS_FIELD(Warnings, "warnings"),
      DS_FIELD(Infos, "infos"),
      DS_FIELD(Debugs, "debugs"),
  });
  return d;
}

}  // namespace tulmar::ds
