#pragma once
// Descriptions of the logger's history (log::Saved, log::Msg): "errors",
// "warnings", "infos", "debugs", a level without a ring as null; entries keyed
// "Msg" and "Timestamp".

#include "ds/description.h"
#include "log/log.h"

namespace tulmar::ds {

template <>
struct RecordTraits<log::Msg> {
  static const Description& Get();
};

template <>
struct RecordTraits<log::Saved> {
  static const Description& Get();
};

}  // namespace tulmar::ds
