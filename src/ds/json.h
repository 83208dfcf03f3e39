#pragma once
// JSON of described values, byte for byte as the peers' encoding/json
// writes and reads it.
//
// Writing: members in declared order (embedded records inline, an outer key
// hiding an inner one), omitempty dropping false, 0, "", null and empty lists
// and maps but never a record or a non-null time; null lists as null, empty
// ones as []; map keys sorted by their text; bytes as padded base64; times as
// RFC 3339 in UTC; Duration as duration text; floats in the shortest form
// that reads back (exponent only below 1e-6 and from 1e21); <, >, &, U+2028
// and U+2029 escaped; invalid UTF-8 as \ufffd. NaN and infinities fail.
//
// Reading: keys match exactly, else ignoring letter case; unknown keys are
// ignored; null leaves a scalar or record as it is and makes a list, map,
// bytes or nullable value null; a fraction or an out-of-range number into an
// integer fails; invalid UTF-8 in texts becomes U+FFFD (or fails, TextRule);
// a NUL character in a text fails. Errors name the path
// of the value ("Heartbeat.LoadedQTXs[3].busy") and never quote input bytes.

#include <string>
#include <string_view>
#include <utility>

#include "ds/describe.h"
#include "helpers/res.h"

namespace tulmar::ds {

// Appends the JSON of the value at `value` (of type `type`) to `out`. On
// error `out` holds a partial text.
helpers::Error AppendJSON(std::string& out, const TypeInfo& type, const void* value);

// Decodes `text` into the value at `value` as it is: on error the value holds
// what was decoded so far. A text value holding a NUL character fails
// ("json: NUL character in text for <path> of type string"): it would be
// stored cut.
helpers::Error DecodeJSON(std::string_view text, const TypeInfo& type, void* value);

// What a decode does with input that is not valid UTF-8 (invalid bytes, lone
// surrogate escapes): kRepair reads it as U+FFFD, as the peers' decoder does;
// kRefuse fails with "json: invalid UTF-8 at offset N", for what arrives
// from outside to be kept (API envelopes and bodies, component messages),
// so that nothing is stored as another text than was sent.
enum class TextRule { kRepair, kRefuse };
helpers::Error DecodeJSON(std::string_view text, const TypeInfo& type, void* value, TextRule rule);

// True when omitempty leaves the value out.
bool IsEmptyValue(const TypeInfo& type, const void* value);

// Appends `text` as a JSON string with the writer's escapes.
void AppendJSONString(std::string& out, std::string_view text);

template <class T>
helpers::Res<std::string> Marshal(const T& value) {
  std::string out;
  if (helpers::Error err = AppendJSON(out, *TypeOf<T>(), &value)) return err;
  return out;
}

// Decodes into a fresh value; on error the caller gets the error and a
// default value, nothing decoded.
template <class T>
helpers::Res<T> Unmarshal(std::string_view text) {
  // Decoded in place in the result, not moved into it afterwards.
  helpers::Res<T> out{helpers::Error()};
  if (helpers::Error err = DecodeJSON(text, *TypeOf<T>(), &out.partial())) out = helpers::Res<T>(std::move(err));
  return out;
}

// Decodes into `value` as it is, keeping what was decoded when it fails.
template <class T>
helpers::Error UnmarshalInto(std::string_view text, T& value) {
  return DecodeJSON(text, *TypeOf<T>(), &value);
}

// UnmarshalInto under TextRule::kRefuse: for input from a peer.
template <class T>
helpers::Error UnmarshalPeerInto(std::string_view text, T& value) {
  return DecodeJSON(text, *TypeOf<T>(), &value, TextRule::kRefuse);
}

// A dynamic value holding the JSON of `value`.
template <class T>
helpers::Res<Any> MakeAny(const T& value) {
  auto json = Marshal(value);
  if (!json.ok()) return json.err();
  return Any::FromNormalizedJSON(std::move(json).value());
}

}  // namespace tulmar::ds
