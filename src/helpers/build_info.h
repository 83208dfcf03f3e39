#pragma once
// Constants fixed when the program is built.

namespace tulmar::helpers {

// The release version, three dot-separated numbers ("7.6.0").
const char* BuildVersion();
// The 40 hexadecimal digits of the source revision.
const char* BuildRevision();

}  // namespace tulmar::helpers
