/*
 * Returns the version and revision macros through functions, as C strings.
 */
#include "helpers/build_info.h"

#include "tulmar_revision.h"
#include "tulmar_version.h"

namespace tulmar::helpers {

const char* BuildVersion() { return TULMAR_VERSION; }
const char* BuildRevision() { return TULMAR_REVISION; }

}  // namespace tulmar::helpers
