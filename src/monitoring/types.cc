#include "monitoring/types.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "ds/number.h"

namespace tulmar::monitoring {

namespace {

bool promNameChar(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_'; }

// The declaration lines of a sample whose name under the name rule is `written`.
void promDeclare(std::string& out, std::string_view written, const PrometheusStat& s) {
  auto line = [&](std::string_view head, std::string_view tail) {
    if (tail.empty()) return;
    out += head;
    out += kPromPrefix;
    out += written;
    out += ' ';
    out += tail;
    out += '\n';
  };
  line("# HELP ", s.Hint);
  line("# TYPE ", s.Type);
}

// The sample line; `name` is the written name with the prefix.
void promLine(std::string& out, std::string_view name, const PrometheusStat& s) {
  out += name;
  if (s.Labels != nullptr) out += s.Labels->Text;
  char buf[32];
  buf[0] = ' ';
  char* end = buf + 1;
  if (const auto* i = std::get_if<int64_t>(&s.Value)) {
    end = std::to_chars(end, buf + sizeof buf - 1, *i).ptr;
  } else if (const auto* u = std::get_if<uint64_t>(&s.Value)) {
    end = std::to_chars(end, buf + sizeof buf - 1, *u).ptr;
  } else if (const auto* n = std::get_if<ds::NodeState>(&s.Value)) {
    end = std::to_chars(end, buf + sizeof buf - 1, static_cast<int64_t>(*n)).ptr;
  } else {
    out.append(buf, 1);
    out += ds::FormatFloatG(std::get<double>(s.Value));
    out += '\n';
    return;
  }
  *end++ = '\n';
  out.append(buf, end);
}

}  // namespace

void AppendFormattedString(std::string& out, std::string_view text) {
  const size_t start = out.size();
  bool gap = false;  // an underscore is due before the next character
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    // The two capitals outside ASCII whose lower case is ASCII: KELVIN SIGN
    // and CAPITAL I WITH DOT ABOVE.
    if (c == 0xE2 && text.substr(i, 3) == "\xE2\x84\xAA") {
      c = 'k';
      i += 2;
    } else if (c == 0xC4 && text.substr(i, 2) == "\xC4\xB0") {
      c = 'i';
      i += 1;
    }
    if (!promNameChar(c) || c == '_') {
      gap = true;
      continue;
    }
    if (gap && out.size() > start) out += '_';
    gap = false;
    out += static_cast<char>(c);
  }
}

std::string formattedString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendFormattedString(out, text);
  return out;
}

namespace {

void promAppendLabelValue(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '"') continue;
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += ' ';
    else
      out += c;
  }
}

}  // namespace

std::string formatLabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  promAppendLabelValue(out, text);
  return out;
}

void PrometheusStat::WriteDeclaration(std::string& b) const { promDeclare(b, formattedString(Name), *this); }

void PrometheusStat::WriteValue(std::string& b) const {
  std::string name(kPromPrefix);
  AppendFormattedString(name, Name);
  promLine(b, name, *this);
}

std::string_view PromSamples::KeepText(std::string_view text) {
  if (text.empty()) return {};
  auto* p = static_cast<char*>(arena_.allocate(text.size(), 1));
  std::memcpy(p, text.data(), text.size());
  return {p, text.size()};
}

const PromLabels* PromSamples::keep(const PromLabel* sorted, size_t n) {
  auto* list = static_cast<PromLabel*>(arena_.allocate(n * sizeof(PromLabel), alignof(PromLabel)));
  std::uninitialized_copy_n(sorted, n, list);
  std::string text;
  if (n > 0) {
    text.reserve(32 * n);
    text += '{';
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) text += ", ";
      AppendFormattedString(text, list[i].Name);
      text += "=\"";
      promAppendLabelValue(text, list[i].Value);
      text += '"';
    }
    text += '}';
  }
  void* at = arena_.allocate(sizeof(PromLabels), alignof(PromLabels));
  return new (at) PromLabels{{list, n}, KeepText(text)};
}

const PromLabels* PromSamples::KeepLabels(std::initializer_list<PromLabel> labels) {
  std::vector<PromLabel> v;
  v.reserve(labels.size());
  for (const PromLabel& l : labels) v.push_back({KeepText(l.Name), KeepText(l.Value)});
  std::stable_sort(v.begin(), v.end(), [](const PromLabel& a, const PromLabel& b) { return a.Name < b.Name; });
  // Of a name given twice the last value stays.
  std::vector<PromLabel> unique;
  unique.reserve(v.size());
  for (const PromLabel& l : v) {
    if (!unique.empty() && unique.back().Name == l.Name)
      unique.back() = l;
    else
      unique.push_back(l);
  }
  return keep(unique.data(), unique.size());
}

namespace {

// Merges `base` and `extra` (each ascending by name); extra wins on a tie.
template <class Extra, class Take>
std::vector<PromLabel> promMerge(const PromLabels* base, const Extra& extra, Take take) {
  std::vector<PromLabel> out;
  const std::span<const PromLabel> b = base != nullptr ? base->List : std::span<const PromLabel>{};
  out.reserve(b.size() + std::size(extra));
  size_t i = 0;
  for (const auto& e : extra) {
    const PromLabel x = take(e);
    while (i < b.size() && b[i].Name < x.Name) out.push_back(b[i++]);
    if (i < b.size() && b[i].Name == x.Name) ++i;
    out.push_back(x);
  }
  while (i < b.size()) out.push_back(b[i++]);
  return out;
}

}  // namespace

const PromLabels* PromSamples::With(const PromLabels* base, const std::map<std::string, std::string>& extra) {
  const auto merged = promMerge(base, extra, [&](const auto& e) {
    return PromLabel{KeepText(e.first), KeepText(e.second)};
  });
  return keep(merged.data(), merged.size());
}

const PromLabels* PromSamples::With(const PromLabels* base, std::string_view name, std::string_view value) {
  const PromLabel one[] = {{KeepText(name), KeepText(value)}};
  const auto merged = promMerge(base, one, [](const PromLabel& e) { return e; });
  return keep(merged.data(), merged.size());
}

std::string PromSamples::Write() const {
  // Raw names are literals or kept texts, so one address and length stand
  // for one text: the name rule runs once per name, not once per sample.
  // Equal texts at two addresses meet again in `declared`.
  struct RawKey {
    const char* at;
    size_t size;
    bool operator==(const RawKey&) const = default;
  };
  struct RawKeyHash {
    size_t operator()(const RawKey& k) const {
      return std::hash<const char*>()(k.at) ^ (k.size * 0x9E3779B97F4A7C15ull);
    }
  };
  struct Slot {
    std::string written;  // with the prefix
    bool* declared = nullptr;
  };
  std::unordered_map<RawKey, Slot, RawKeyHash> byRaw;
  std::unordered_map<std::string, bool> declared;

  // In front of byRaw, one entry per hash value: a few dozen names take
  // turns, so nearly every sample finds its slot here.
  struct Recent {
    RawKey key{};
    Slot* slot = nullptr;
  };
  std::array<Recent, 256> recent{};

  std::string out;
  out.reserve(stats_.size() * 72);
  for (const PrometheusStat& s : stats_) {
    const RawKey key{s.Name.data(), s.Name.size()};
    Recent& r = recent[((reinterpret_cast<uintptr_t>(key.at) >> 3) ^ key.size) & 255];
    if (r.slot == nullptr || !(r.key == key)) {
      auto [it, fresh] = byRaw.try_emplace(key);
      if (fresh) {
        it->second.written = kPromPrefix;
        AppendFormattedString(it->second.written, s.Name);
        it->second.declared = &declared[it->second.written];
      }
      r = {key, &it->second};
    }
    Slot& slot = *r.slot;
    if (!*slot.declared) {
      *slot.declared = true;
      promDeclare(out, std::string_view(slot.written).substr(kPromPrefix.size()), s);
    }
    promLine(out, slot.written, s);
  }
  return out;
}

}  // namespace tulmar::monitoring
